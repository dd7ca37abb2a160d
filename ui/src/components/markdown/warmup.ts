// The conversation screen and its Markdown parser load on first use. Once there are chats to
// open, both are fetched and the parser does its one-time set-up in idle time, which keeps that
// cost off the opening of the first conversation. The highlighter's grammars and the math
// typesetter load when an answer first needs them, so a page that shows no code or formula never
// holds them.
const SAMPLE = '# a\n\n- **b** `c` [d](https://e) $f$\n\n| g | h |\n|---|---|\n| i | j |\n\n```js\nlet k = 1\n```\n '

let scheduled = false

export function warmUpMarkdown(): void {
  if (scheduled || typeof window === 'undefined') return
  scheduled = true
  const warm = () => {
    import('./parse')
      .then(({ parseMarkdown }) => parseMarkdown(SAMPLE))
      .catch(() => {
        // Warming up is best effort; the real render reports its own failures.
      })
  }
  if (typeof requestIdleCallback === 'function') requestIdleCallback(warm, { timeout: 2000 })
  else setTimeout(warm, 200)
}
