// The conversation screen and its Markdown parser load on first use. Once there are chats to
// open, both are fetched in idle time and the parser does its one-time set-up, which keeps that
// cost (a request to the core, compiling the module, building the parser's tables) off the
// opening of the first conversation. The highlighter's grammars and the math typesetter load
// when an answer first needs them, so a page that shows no code or formula never holds them.
const SAMPLE = '# a\n\n- **b** `c` [d](https://e) $f$\n\n| g | h |\n|---|---|\n| i | j |\n\n```js\nlet k = 1\n```\n '

let scheduled = false

/** `loadScreen` fetches the conversation screen's module (the same import its route uses). */
export function warmUpConversation(loadScreen: () => Promise<unknown>): void {
  if (scheduled || typeof window === 'undefined') return
  scheduled = true
  const warm = () => {
    // Warming up is best effort; the real render reports its own failures.
    loadScreen().catch(() => {})
    import('./parse')
      .then(({ parseMarkdown }) => parseMarkdown(SAMPLE))
      .catch(() => {})
  }
  if (typeof requestIdleCallback === 'function') requestIdleCallback(warm, { timeout: 2000 })
  else setTimeout(warm, 200)
}
