// The local Ollama manager of the panel. The core runs the connection check and the refresh
// that mirrors the server's installed models into the chosen list; it also keeps the status
// (connection error, refreshing flag) and tells every window when it changes.
import { onScopeDispose, ref, shallowRef } from 'vue'
import { providersApi, type OllamaState } from '../../api/providers'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'
import { showNotices } from '../parts/notices'

const log = createLogger('useOllamaModelManager')

/** The connection error in the interface language when the core names it, else its own words. */
function errorText(state: OllamaState): string | null {
  const key = state.connectionErrorKey
  const text = key ? t(key, { message: state.connectionErrorDetail ?? '' }) : null
  return text && text !== key ? text : (state.connectionError ?? null)
}

export function useOllamaModelManager() {
  const store = useProvidersStore()
  const state = shallowRef<OllamaState | null>(null)
  const isRefreshingLocal = ref(false)
  const connectionError = ref<string | null>(null)

  function apply(next: OllamaState | undefined): void {
    if (!next) return
    state.value = next
    connectionError.value = errorText(next)
    isRefreshingLocal.value = next.isRefreshingLocal
  }

  onScopeDispose(providersApi.onOllamaChanged(apply))

  async function loadState(): Promise<OllamaState | null> {
    try {
      apply(await providersApi.ollamaState())
    } catch (err) {
      log.warn('Failed to read the Ollama state:', err)
    }
    return state.value
  }

  function getLocalModels(): string[] {
    return store.selectedModels('ollama')
  }

  async function checkOllamaConnection(): Promise<boolean> {
    try {
      const res = await providersApi.ollamaCheck()
      showNotices(res?.notices)
      apply(res?.state)
      return res?.connected === true
    } catch (err) {
      log.warn('checkConnection failed:', err)
      return false
    }
  }

  async function refreshLocalModels(): Promise<void> {
    isRefreshingLocal.value = true
    try {
      const res = await providersApi.ollamaRefresh()
      showNotices(res?.notices)
      apply(res?.state)
    } catch (err) {
      log.error('refreshLocalModels error:', err)
    } finally {
      isRefreshingLocal.value = state.value?.isRefreshingLocal ?? false
    }
  }

  return { state, isRefreshingLocal, connectionError, loadState, getLocalModels, checkOllamaConnection, refreshLocalModels }
}
