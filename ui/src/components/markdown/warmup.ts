// The parser and the highlighter's grammars do their one-time set-up on first use. Doing it in
// idle time after start-up keeps that cost off the opening of the first conversation.
import { highlightCode } from './highlight'
import { parseMarkdown } from './parse'

const SAMPLE = '# a\n\n- **b** `c` [d](https://e) $f$\n\n| g | h |\n|---|---|\n| i | j |\n\n```js\nlet k = 1\n```\n'
const LANGUAGES = ['javascript', 'typescript', 'python', 'bash', 'json', 'xml', 'css', 'cpp', 'java', 'go', 'rust', 'sql']

let scheduled = false

export function warmUpMarkdown(): void {
  if (scheduled || typeof window === 'undefined') return
  scheduled = true
  const idle: (fn: () => void) => void =
    typeof requestIdleCallback === 'function' ? (fn) => void requestIdleCallback(fn, { timeout: 2000 }) : (fn) => void setTimeout(fn, 200)
  const steps: (() => void)[] = [() => parseMarkdown(SAMPLE + ' ')]
  for (const lang of LANGUAGES) steps.push(() => void highlightCode('x', lang))
  const next = () => {
    const step = steps.shift()
    if (!step) return
    try {
      step()
    } catch {
      // Warming up is best effort; the real render reports its own failures.
    }
    idle(next)
  }
  idle(next)
}
