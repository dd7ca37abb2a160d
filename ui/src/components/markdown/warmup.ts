// The conversation screen and its Markdown parser load on first use. Once there are chats to
// open, both are fetched in idle time and the parser does its one-time set-up and a few parses of
// an answer-like text, which keeps that cost (a request to the core, compiling the module,
// building the parser's tables, the engine's first slow runs of its code) off the opening of the
// first conversation. The highlighter's grammars and the math typesetter load when an answer
// first needs them, so a page that shows no code or formula never holds them.
const SAMPLE = [
  '## A heading',
  'A paragraph with **bold**, *emphasis*, `code` and a [link](https://example.com/page), long enough to wrap once or twice in the view.',
  '- an item with `code`\n- another **item**\n- a third one',
  '1. first\n2. second',
  '| name | value |\n|---|---|\n| a | `1` |\n| b | 2 |',
  '> a quote with $x^2$',
  '```js\nconst answer = compute(42) // a comment\n```',
].join('\n\n')
const WARM_PARSES = 4

let scheduled = false

const idle = (fn: () => void) =>
  typeof requestIdleCallback === 'function' ? requestIdleCallback(fn, { timeout: 2000 }) : setTimeout(fn, 200)

/** `loadScreen` fetches the conversation screen's module (the same import its route uses). */
export function warmUpConversation(loadScreen: () => Promise<unknown>): void {
  if (scheduled || typeof window === 'undefined') return
  scheduled = true
  idle(() => {
    // Warming up is best effort; the real render reports its own failures.
    loadScreen().catch(() => {})
    import('./parse')
      .then(({ parseWhole }) => {
        // One parse per idle moment; each text differs, so none is answered from the cache.
        const next = (n: number) => {
          parseWhole(`${SAMPLE}\n\n${n}`)
          if (n + 1 < WARM_PARSES) idle(() => next(n + 1))
        }
        next(0)
      })
      .catch(() => {})
  })
}
