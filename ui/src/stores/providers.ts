// "providers": a thin mirror of the core's provider list (display order, live), plus the
// provider-service operations the screens call. Failed operations raise with the core's text.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { getBridge } from '../bridge'
import { providersApi, type NewProviderInput, type OpResult, type PresetProvider, type ProviderChanges, type ProviderSnapshot } from '../api/providers'
import { t } from '../i18n'
import { createLogger } from '../lib/logger'

const log = createLogger('ProviderStore')

function check<T extends OpResult>(res: T | undefined, what: string): T {
  if (!res || res.success === false) throw new Error(res?.error || `${what} failed`)
  return res
}

export const useProvidersStore = defineStore('providers', () => {
  const providerList = shallowRef<ProviderSnapshot[]>([])
  const presets = shallowRef<PresetProvider[]>([])
  const isReady = ref(false)
  let loading: Promise<void> | null = null

  const activeProviders = computed(() => providerList.value.filter((p) => p.isActive))
  const providerMap = computed(() => new Map(providerList.value.map((p) => [p.key, p])))

  function replace(list: ProviderSnapshot[]): void {
    providerList.value = list.map((p) => ({ ...p, selectedModels: Array.isArray(p.selectedModels) ? p.selectedModels : [] }))
  }

  async function load(): Promise<void> {
    const res = await providersApi.list()
    if (res?.success === false) throw new Error((res as OpResult).error || 'Failed to list providers')
    replace(res?.providers ?? [])
    isReady.value = true
    providersApi
      .presets()
      .then((r) => (presets.value = r?.presets ?? []))
      .catch((err) => log.warn('Failed to read the preset providers:', err))
  }

  const bridge = getBridge()
  providersApi.onChanged((list) => {
    replace(list)
    isReady.value = true
  })
  bridge.onEvent('reconnected', () => {
    load().catch((err) => log.warn('Failed to re-read the providers:', err))
  })

  /** Completes once the first list has arrived (the core waits for its service first). */
  function ready(): Promise<void> {
    if (isReady.value) return Promise.resolve()
    if (!loading) {
      loading = load().catch((err) => {
        loading = null
        throw err
      })
    }
    return loading
  }

  function getProvider(key: string): ProviderSnapshot | undefined {
    return providerMap.value.get(key)
  }

  function selectedModels(key: string): string[] {
    return [...(getProvider(key)?.selectedModels ?? [])]
  }

  async function addProvider(input: NewProviderInput): Promise<string> {
    const res = check(await providersApi.add(input), 'Add provider')
    if (!res.key) throw new Error('Add provider returned no key')
    return res.key
  }

  async function updateProvider(key: string, changes: ProviderChanges): Promise<void> {
    check(await providersApi.update(key, changes), 'Update provider')
  }

  /** False when the core did not remove it (unknown key or not allowed). */
  async function removeProvider(key: string): Promise<boolean> {
    const res = await providersApi.remove(key)
    return res?.success === true
  }

  /** Where a provider's base-URL reset goes: only keys of the preset table have one. */
  function resetBaseUrl(key: string): string {
    const preset = presets.value.find((p) => p.key === key)
    return preset ? (preset.defaultBaseUrl || preset.baseUrl || '') : ''
  }

  async function setProviderActive(key: string, active: boolean): Promise<void> {
    check(await providersApi.setActive(key, active), 'Switch provider')
  }

  async function addModelToProvider(key: string, model: string): Promise<void> {
    check(await providersApi.addModel(key, model), 'Add model')
  }

  async function removeModelFromProvider(key: string, model: string): Promise<void> {
    check(await providersApi.removeModel(key, model), 'Remove model')
  }

  async function setProviderModels(key: string, models: string[]): Promise<void> {
    check(await providersApi.setModels(key, models), 'Set models')
  }

  /** The offered models of a provider's service; raises with the core's error text. */
  async function fetchProviderModels(key: string): Promise<string[]> {
    await ready()
    if (!getProvider(key)) throw new Error(`Provider ${key} not found`)
    const res = await providersApi.fetchModelList(key)
    if (!res?.success) throw new Error(res?.error || t('messages.fetchModelsFailed'))
    return res.models ?? []
  }

  return {
    providerList,
    presets,
    activeProviders,
    resetBaseUrl,
    isReady,
    ready,
    load,
    getProvider,
    selectedModels,
    addProvider,
    updateProvider,
    removeProvider,
    setProviderActive,
    addModelToProvider,
    removeModelFromProvider,
    setProviderModels,
    fetchProviderModels,
  }
})
