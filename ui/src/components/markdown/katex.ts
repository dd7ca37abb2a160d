// KaTeX with its style sheet, loaded once, the first time a formula is shown.
import type KatexType from 'katex'
import { shallowRef } from 'vue'
import { createLogger } from '../../lib/logger'

const log = createLogger('MathFormula')

/** The loaded module, or null until it has arrived; reactive, so formulas typeset once it does. */
export const katexModule = shallowRef<typeof KatexType | null>(null)
let loading: Promise<void> | null = null

export function loadKatex(): Promise<void> {
  loading ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')])
    .then(([mod]) => {
      katexModule.value = mod.default
    })
    .catch((err: unknown) => {
      log.error('KaTeX failed to load:', err)
      loading = null
    })
  return loading
}
