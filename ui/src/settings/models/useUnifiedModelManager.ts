// Model catalogue operations as the screens use them: fetching a provider's offered models
// (a failure is handed back with its reason) and the one-shot model test with its notice.
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { providersApi } from '../../api/providers'
import { t } from '../../i18n'
import { createLogger, logger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'
import { showNotices } from '../parts/notices'
import { testFailureNotice, testSuccessNotice } from '../rules/modelPanel'

const log = createLogger('useUnifiedModelManager')

export function useUnifiedModelManager() {
  const store = useProvidersStore()
  const isFetchingAllModels = ref(false)

  /** The provider's offered models, or why they could not be listed (shown once, by the caller). */
  async function fetchAllModels(key: string): Promise<{ models: string[]; error: string | null }> {
    isFetchingAllModels.value = true
    try {
      return { models: await store.fetchProviderModels(key), error: null }
    } catch (err) {
      log.error('获取全部模型失败:', err)
      return { models: [], error: err instanceof Error && err.message ? err.message : t('messages.fetchModelsFailed') }
    } finally {
      isFetchingAllModels.value = false
    }
  }

  async function testProviderModel(key: string, model: string): Promise<boolean> {
    await store.ready()
    if (!store.getProvider(key)) throw new Error(`Provider ${key} not found`)
    let error: string | undefined
    try {
      const res = await providersApi.testModel(key, model)
      // The core words the outcome itself; the local wording is for a core that does not.
      if (res?.notices?.length) {
        showNotices(res.notices)
        return res.success === true
      }
      if (res?.success) {
        toast.success(testSuccessNotice(model))
        return true
      }
      error = res?.error
    } catch (err) {
      error = err instanceof Error ? err.message : String(err)
    }
    logger.error(`Model ${model} test failed:`, error ?? 'unknown error')
    toast.error(testFailureNotice(model, error))
    return false
  }

  return { isFetchingAllModels, fetchAllModels, fetchProviderModels: store.fetchProviderModels, testProviderModel }
}
