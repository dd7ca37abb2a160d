// The local Ollama manager of the panel: connection check and the refresh that mirrors the
// server's installed models into the provider's chosen list (the core does the mirroring).
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { providersApi } from '../../api/providers'
import { createLogger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'

const log = createLogger('useOllamaModelManager')

export const OLLAMA_NOT_CONFIGURED = 'Ollama配置不完整，请先配置Ollama服务地址'

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

export function useOllamaModelManager() {
  const store = useProvidersStore()
  const isRefreshingLocal = ref(false)
  const connectionError = ref<string | null>(null)

  /** Whether a manager can talk to the server at all; reports the configuration gap. */
  async function ensureConfigured(): Promise<boolean> {
    try {
      await store.ready()
      const p = store.getProvider('ollama')
      if (!p || !p.baseUrl) {
        connectionError.value = OLLAMA_NOT_CONFIGURED
        toast.error(OLLAMA_NOT_CONFIGURED)
        return false
      }
      connectionError.value = null
      return true
    } catch (err) {
      const text = '创建Ollama管理服务失败: ' + messageOf(err)
      connectionError.value = text
      log.error('getOllamaManageService error:', err)
      toast.error(text)
      return false
    }
  }

  function getLocalModels(): string[] {
    return store.selectedModels('ollama')
  }

  async function checkOllamaConnection(): Promise<boolean> {
    if (!(await ensureConfigured())) return false
    try {
      const res = await providersApi.ollamaCheck()
      if (res?.success) {
        connectionError.value = null
        return true
      }
      throw new Error(res?.error || 'unknown error')
    } catch (err) {
      connectionError.value = 'Ollama服务连接失败: ' + messageOf(err)
      log.warn('checkConnection failed:', messageOf(err))
      return false
    }
  }

  async function refreshLocalModels(): Promise<void> {
    if (!(await ensureConfigured())) return
    isRefreshingLocal.value = true
    log.info('开始刷新本地模型列表')
    try {
      const res = await providersApi.ollamaRefresh()
      if (!res?.success) throw new Error(res?.error || 'unknown error')
      log.info(`刷新完成: 新增${res.added}个模型, 移除${res.removed}个模型`)
      if (res.added > 0) toast.success(`发现 ${res.added} 个新模型`)
      if (res.removed > 0) toast.info(`移除 ${res.removed} 个已删除的模型`)
      connectionError.value = null
    } catch (err) {
      const text = '刷新本地模型失败: ' + messageOf(err)
      connectionError.value = text
      log.error('refreshLocalModels error:', err)
      toast.error(text)
    } finally {
      isRefreshingLocal.value = false
    }
  }

  return { isRefreshingLocal, connectionError, getLocalModels, checkOllamaConnection, refreshLocalModels }
}
