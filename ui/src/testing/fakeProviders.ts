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
    const effective = (p.baseUrl ?? '').trim() || (p.defaultBaseUrl ?? '').trim() || null
    const masked = p.apiKey === '' || p.apiKey === 'ollama' ? p.apiKey : '********'
    // The real address comes from the core's protocols (contract tests check it); the line
    // only has to show what was pushed.
    const endpoint = effective ? `${effective} (fake endpoint)` : ''
    return { ...p, apiKey: masked, hasApiKey: p.apiKey !== '', effectiveBaseUrl: effective, endpoint }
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
  h.set('providers.list', () => ({ success: true, providers: ordered().map(snapshot) }))
  h.set('providers.presets', () => ({ success: true, presets: [preset()] }))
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
    if (!p) return { success: false, error: `Provider ${key} not found` }
    const wasActive = p.isActive
    const { apiKey, ...rest } = changes
    Object.assign(p, rest)
    if (typeof apiKey === 'string' && apiKey !== '********') p.apiKey = apiKey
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
    return { success: providers.length < before }
  })
  h.set('providers.revealApiKey', ({ key }) => ({ success: true, apiKey: need(key).apiKey }))
  h.set('providers.addModel', ({ key, model }) => {
    const p = need(key)
    if (!p.selectedModels.includes(model)) p.selectedModels.push(model)
    reconcile(p)
    commit()
    return { success: true, models: [...p.selectedModels] }
  })
  h.set('providers.removeModel', ({ key, model }) => {
    const p = need(key)
    p.selectedModels = p.selectedModels.filter((m) => m !== model)
    reconcile(p)
    commit()
    return { success: true, models: [...p.selectedModels] }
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
    // The core's own wording, failure kind included.
    if (p.apiKey === 'bad')
      return {
        success: false,
        notices: [{ type: 'error', message: `模型 ${model} 测试失败 ❌ - API Key 无效`, messageKey: 'modelManager.testFailedKind.badKey', params: { model } }],
      }
    return { success: true, notices: [{ type: 'success', message: `模型 ${model} 测试成功 ✅`, messageKey: 'modelManager.testSucceeded', params: { model } }] }
  })
  let refreshing = false
  let connectionError: string | null = null
  const ollamaState = () => {
    const p = find('ollama')
    return {
      status: { isConfigured: !!p?.baseUrl, isActive: !!p?.isActive, baseUrl: p?.baseUrl ?? null },
      isRefreshingLocal: refreshing,
      connectionError,
      models: [...(p?.selectedModels ?? [])],
    }
  }
  // The manager's client: a missing provider or base URL is reported, nothing is asked.
  const client = (notices: { type: string; message: string }[]) => {
    const p = find('ollama')
    if (p && p.baseUrl) return p
    connectionError = 'Ollama配置不完整，请先配置Ollama服务地址'
    notices.push({ type: 'error', message: connectionError })
    return null
  }
  h.set('ollama.state', () => ollamaState())
  h.set('ollama.checkConnection', () => {
    const notices: { type: string; message: string }[] = []
    const p = client(notices)
    let connected = false
    if (p) {
      connected = !!opts.ollamaModels
      connectionError = connected ? null : 'Ollama服务连接失败: fetch failed'
    }
    core.broadcast('ollama.changed', ollamaState())
    return { success: true, connected, notices, state: ollamaState() }
  })
  h.set('ollama.refresh', () => {
    const notices: { type: string; message: string }[] = []
    const p = client(notices)
    if (p) {
      if (!opts.ollamaModels) {
        connectionError = '刷新本地模型失败: fetch failed'
        notices.push({ type: 'error', message: connectionError })
      } else {
        const server = [...opts.ollamaModels].sort()
        const added = server.filter((m) => !p.selectedModels.includes(m))
        const removed = p.selectedModels.filter((m) => !server.includes(m))
        p.selectedModels = [...p.selectedModels.filter((m) => server.includes(m)), ...added]
        reconcile(p)
        commit()
        if (added.length) notices.push({ type: 'success', message: `发现 ${added.length} 个新模型` })
        if (removed.length) notices.push({ type: 'info', message: `移除 ${removed.length} 个已删除的模型` })
        connectionError = null
      }
    }
    refreshing = false
    core.broadcast('ollama.changed', ollamaState())
    return { success: !notices.some((n) => n.type === 'error'), notices, state: ollamaState() }
  })
  return { options: opts }
}
