// The provider list (the shared providers store, live) in the switcher's shape.
import { computed } from 'vue'
import { normaliseProviders } from '../../api/models'
import { createLogger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'

const log = createLogger('ModelSwitch')

export function useProviders() {
  const store = useProvidersStore()
  store.ready().catch((err: unknown) => log.warn('读取供应商列表失败:', err))
  const providers = computed(() => normaliseProviders(store.providerList))
  return { providers }
}
