// Whether the Ollama server answers, for the provider list: switched on is not the same as
// running. Checked when the list shows and whenever the entry's switch or address changes;
// the check is quiet (its notices belong to the Ollama panel).
import { onScopeDispose, ref, watch, type Ref } from 'vue'
import { providersApi, type ProviderSnapshot } from '../../api/providers'
import { createLogger } from '../../lib/logger'

const log = createLogger('useOllamaReachable')

export type Reachability = 'checking' | 'answers' | 'silent'

export function useOllamaReachable(providers: Ref<readonly ProviderSnapshot[]>) {
  const state = ref<Reachability>('checking')
  let seq = 0

  async function check(): Promise<void> {
    const mine = ++seq
    state.value = 'checking'
    try {
      const res = await providersApi.ollamaCheck()
      if (mine === seq) state.value = res?.connected ? 'answers' : 'silent'
    } catch (err) {
      log.warn('Ollama check failed:', err)
      if (mine === seq) state.value = 'silent'
    }
  }

  watch(
    () => {
      const p = providers.value.find((x) => x.key === 'ollama')
      return p ? `${p.isActive}\u0000${p.effectiveBaseUrl ?? p.baseUrl ?? ''}` : null
    },
    (sig) => {
      if (sig !== null && sig.startsWith('true')) void check()
    },
    { immediate: true },
  )
  // A check or refresh from the Ollama panel tells every window.
  onScopeDispose(
    providersApi.onOllamaChanged((s) => {
      if (s.connectionError) state.value = 'silent'
    }),
  )

  return { ollama: state, recheck: check }
}
