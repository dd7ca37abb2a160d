// The provider-service methods of the fake core: enough of the core's behaviour for the
// settings screens to run in unit tests and in the dev server.
import type { FakeCore } from './fakeCore'

interface FakeProvider {
  key: string
  origin: string
  providerType: string
  displayName: string
  apiKey: string
  baseUrl?: string
  defaultBaseUrl?: string
  showApiKey: boolean
  showBaseUrl: boolean
  showDelete: boolean
  isActive: boolean
  selectedModels: string[]
}

export interface FakeProviderOptions {
  /** Models the fake Ollama server reports; null means the server does not answer. */
  ollamaModels?: string[] | null
  /** Models every other provider's service offers. */
  offeredModels?: string[]
}

const STORE_KEY = 'zv-fake:providers'
export const OLLAMA_DEFAULT = 'http://127.0.0.1:11434'

function preset(): FakeProvider {
  return {
    key: 'ollama',
    origin: 'preset',
    providerType: 'ollama',
    displayName: 'Ollama',
    apiKey: 'ollama',
    baseUrl: OLLAMA_DEFAULT,
    defaultBaseUrl: OLLAMA_DEFAULT,
    showApiKey: false,
    showBaseUrl: true,
    showDelete: true,
    isActive: true,
    selectedModels: [],
  }
}

export function installFakeProviders(core: FakeCore, options: FakeProviderOptions = {}): { options: FakeProviderOptions } {
  const opts: FakeProviderOptions = {
    ollamaModels: ['llama3.2:3b', 'qwen2.5:7b'],
    offeredModels: ['gpt-4o', 'gpt-4o-mini', 'o3-mini'],
    ...options,
  }
  const load = (): FakeProvider[] => {
    const text = core.kv.get(STORE_KEY)
    return text ? (JSON.parse(text) as FakeProvider[]) : [preset()]
  }
  let providers = load()

  const ordered = () =>
    [...providers].sort((a, b) =>
      a.origin === 'preset' && b.origin !== 'preset' ? -1 : b.origin === 'preset' && a.origin !== 'preset' ? 1 : a.displayName.localeCompare(b.displayName),
    )
  const snapshot = (p: FakeProvider) => {
    const { apiKey, ...rest } = p
    const effective = (p.baseUrl ?? '').trim() || (p.defaultBaseUrl ?? '').trim() || undefined
    return { ...rest, hasApiKey: apiKey !== '', effectiveBaseUrl: effective, resetBaseUrl: p.key === 'ollama' ? OLLAMA_DEFAULT : undefined }
  }
  const commit = () => {
    core.kv.set(STORE_KEY, JSON.stringify(providers))
    core.broadcast('providers.changed', { providers: ordered().map(snapshot) })
  }
  const find = (key: string) => providers.find((p) => p.key === key)
  const setSetting = (key: string, value: unknown) => {
    const next = { ...core.settings(), [key]: value }
    core.writeKv('zentrova:settings:state', JSON.stringify(next))
    core.broadcast('settings.changed', { settings: next })
  }
  const reconcile = (p: FakeProvider) => {
    const s = core.settings()
    if (s.currentProvider !== p.key) return
    const list = p.selectedModels
    if (!s.currentModel && list.length) {
      setSetting('currentModel', list[0])
    } else if (s.currentModel && !list.includes(s.currentModel)) setSetting('currentModel', list[0] ?? '')
  }
  const need = (key: string) => {
    const p = find(key)
    if (!p) throw new Error(`Provider ${key} not found`)
    return p
  }

  const h = core.handlers
  h.set('providers.list', () => ({ providers: ordered().map(snapshot) }))
  h.set('providers.add', (p) => {
    const key = `custom_${String(p.name).replace(/\s+/g, '_')}_${crypto.randomUUID()}`
    const ollama = p.providerType === 'ollama'
    providers.push({
      key,
      origin: 'custom',
      providerType: p.providerType,
      displayName: p.name,
      apiKey: ollama ? 'ollama' : (p.apiKey ?? ''),
      baseUrl: p.baseUrl,
      defaultBaseUrl: p.baseUrl,
      showApiKey: !ollama,
      showBaseUrl: true,
      showDelete: true,
      isActive: true,
      selectedModels: [...(p.models ?? [])],
    })
    commit()
    return { success: true, key }
  })
  h.set('providers.update', ({ key, changes }) => {
    const p = find(key)
    if (!p) return { success: true }
    const wasActive = p.isActive
    Object.assign(p, changes)
    if (changes.selectedModels) reconcile(p)
    if (changes.isActive && !wasActive) {
      const s = core.settings()
      if (!s.currentProvider) setSetting('currentProvider', p.key)
      if (!core.settings().currentModel && core.settings().currentProvider === p.key && p.selectedModels.length)
        setSetting('currentModel', p.selectedModels[0])
    }
    commit()
    return { success: true }
  })
  h.set('providers.setActive', ({ key, active }) => h.get('providers.update')!({ key, changes: { isActive: active } }))
  h.set('providers.remove', ({ key }) => {
    const before = providers.length
    providers = providers.filter((p) => p.key !== key)
    commit()
    return { success: true, removed: providers.length < before }
  })
  h.set('providers.getApiKey', ({ key }) => ({ success: true, apiKey: need(key).apiKey }))
  h.set('providers.setApiKey', ({ key, apiKey }) => {
    need(key).apiKey = apiKey
    commit()
    return { success: true }
  })
  h.set('providers.addModel', ({ key, model }) => {
    const p = need(key)
    if (!p.selectedModels.includes(model)) p.selectedModels.push(model)
    reconcile(p)
    commit()
    return { success: true }
  })
  h.set('providers.removeModel', ({ key, model }) => {
    const p = need(key)
    p.selectedModels = p.selectedModels.filter((m) => m !== model)
    reconcile(p)
    commit()
    return { success: true }
  })
  h.set('providers.setModels', ({ key, models }) => h.get('providers.update')!({ key, changes: { selectedModels: [...models] } }))
  h.set('providers.fetchModelList', ({ key }) => {
    const p = find(key)
    if (!p) return { success: false, models: [], error: 'Provider not found' }
    if (key === 'ollama') {
      if (!p.baseUrl) return { success: false, models: [], error: 'Ollama base URL not configured' }
      if (!opts.ollamaModels) return { success: false, models: [], error: 'fetch failed: ECONNREFUSED' }
      return { success: true, models: [...opts.ollamaModels] }
    }
    const base = (p.baseUrl ?? '').trim() || (p.defaultBaseUrl ?? '').trim()
    if (!p.apiKey || !base) return { success: false, models: [], error: 'Failed to create API client' }
    if (p.apiKey === 'bad') return { success: false, models: [], error: '[Provider Instance] Failed to fetch models: 401 Unauthorized' }
    return { success: true, models: [...(opts.offeredModels ?? [])].sort() }
  })
  h.set('providers.testModel', ({ key, model }) => {
    const p = need(key)
    if (p.apiKey === 'bad') return { success: false, error: '401 Unauthorized: invalid_api_key' }
    return { success: true, model }
  })
  h.set('providers.ollamaStatus', () => {
    const p = find('ollama')
    return { isConfigured: !!p?.baseUrl, isActive: !!p?.isActive, baseUrl: p?.baseUrl }
  })
  h.set('providers.ollamaCheck', () => {
    const p = find('ollama')
    if (!p || !p.baseUrl) return { success: false, error: 'Ollama配置不完整，请先配置Ollama服务地址' }
    if (!opts.ollamaModels) return { success: false, error: 'fetch failed' }
    return { success: true }
  })
  h.set('providers.ollamaRefresh', () => {
    const p = find('ollama')
    if (!p || !p.baseUrl) return { success: false, added: 0, removed: 0, error: 'Ollama配置不完整，请先配置Ollama服务地址' }
    if (!opts.ollamaModels) return { success: false, added: 0, removed: 0, error: 'fetch failed' }
    const server = [...opts.ollamaModels].sort()
    const added = server.filter((m) => !p.selectedModels.includes(m))
    const removed = p.selectedModels.filter((m) => !server.includes(m))
    p.selectedModels = [...p.selectedModels.filter((m) => server.includes(m)), ...added]
    reconcile(p)
    commit()
    return { success: true, added: added.length, removed: removed.length }
  })
  return { options: opts }
}
