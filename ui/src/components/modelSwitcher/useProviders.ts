// The provider list for as long as the caller lives, following the core's changes.
import { getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { listProviders, onProvidersChanged, type ProviderInfo } from '../../api/models'
import { createLogger } from '../../lib/logger'

const log = createLogger('ModelSwitch')

export function useProviders() {
  const providers = shallowRef<ProviderInfo[]>([])
  const off = onProvidersChanged((list) => (providers.value = list))
  if (getCurrentScope()) onScopeDispose(off)
  listProviders()
    .then((list) => (providers.value = list))
    .catch((err) => log.warn('读取供应商列表失败:', err))
  return { providers }
}
