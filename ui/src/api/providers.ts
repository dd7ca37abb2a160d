// Every bridge call of the provider and model screens (docs/bridge.md "Providers"). The core's
// provider service owns the records, the model lists and the current-model reconcile; this
// module only names the calls.
import { getBridge } from '../bridge'

export type ProviderType = 'openai' | 'ollama'

/**
 * The provider snapshot as the core sends it (display order in lists). `apiKey` is masked
 * ("********") when a key is set; the usable key comes only from revealApiKey.
 */
export interface ProviderSnapshot {
  key: string
  origin: 'preset' | 'custom' | string
  providerType: ProviderType | string
  displayName: string
  baseUrl?: string | null
  defaultBaseUrl?: string | null
  showApiKey: boolean
  showBaseUrl: boolean
  showDelete: boolean
  isActive: boolean
  selectedModels: string[]
  hasApiKey?: boolean
  /** The core's effective base URL (configured, else default; null when neither). */
  effectiveBaseUrl?: string | null
  /** Where a chat request of this provider goes, worded by the protocol that sends it. */
  endpoint?: string
  apiKey?: string
}

export interface PresetProvider {
  key: string
  baseUrl?: string | null
  defaultBaseUrl?: string | null
}

export interface NewProviderInput {
  name: string
  providerType: ProviderType
  baseUrl: string
  apiKey: string
  models: string[]
}

export interface ProviderChanges {
  displayName?: string
  baseUrl?: string
  apiKey?: string
  isActive?: boolean
  selectedModels?: string[]
}

/** A toast the core asks the window to show; `messageKey` (with `params`) names its catalogue text. */
export interface Notice {
  type: 'success' | 'error' | 'warning' | 'info' | string
  message: string
  messageKey?: string
  params?: Record<string, string | number>
}

export interface OpResult {
  success: boolean
  error?: string
}

export interface ModelListResult {
  success: boolean
  models: string[]
  error?: string
}

export interface OllamaState {
  status: { isConfigured: boolean; isActive: boolean; baseUrl?: string | null }
  isRefreshingLocal: boolean
  connectionError: string | null
  /** The catalogue key of `connectionError`, and the detail it takes as {message}. */
  connectionErrorKey?: string | null
  connectionErrorDetail?: string | null
  models: string[]
}

const call = <T>(method: string, params?: unknown) => getBridge().call<T>(method, params)

export const providersApi = {
  list: () => call<{ success?: boolean; providers: ProviderSnapshot[] }>('providers.list'),
  onChanged: (fn: (providers: ProviderSnapshot[]) => void) =>
    getBridge().on('providers.changed', (p: { providers?: ProviderSnapshot[] }) => {
      if (Array.isArray(p?.providers)) fn(p.providers)
    }),
  presets: () => call<{ success: boolean; presets: PresetProvider[] }>('providers.presets'),
  add: (input: NewProviderInput) => call<OpResult & { key?: string }>('providers.add', input),
  update: (key: string, changes: ProviderChanges) => call<OpResult>('providers.update', { key, changes }),
  remove: (key: string) => call<OpResult>('providers.remove', { key }),
  setActive: (key: string, active: boolean) => call<OpResult>('providers.setActive', { key, active }),
  revealApiKey: (key: string) => call<OpResult & { apiKey?: string }>('providers.revealApiKey', { key }),
  setApiKey: (key: string, apiKey: string) => call<OpResult>('providers.update', { key, changes: { apiKey } }),
  addModel: (key: string, model: string) => call<OpResult & { models?: string[] }>('providers.addModel', { key, model }),
  removeModel: (key: string, model: string) => call<OpResult & { models?: string[] }>('providers.removeModel', { key, model }),
  setModels: (key: string, models: string[]) => call<OpResult & { models?: string[] }>('providers.setModels', { key, models }),
  fetchModelList: (key: string) => call<ModelListResult>('providers.fetchModelList', { key }),
  testModel: (key: string, model: string) => call<OpResult & { notices?: Notice[] }>('providers.testModel', { key, model }),
  ollamaState: () => call<OllamaState>('ollama.state'),
  onOllamaChanged: (fn: (state: OllamaState) => void) =>
    getBridge().on('ollama.changed', (s: OllamaState) => {
      if (s && typeof s === 'object' && 'status' in s) fn(s)
    }),
  ollamaCheck: () => call<{ success: boolean; connected: boolean; notices?: Notice[]; state?: OllamaState }>('ollama.checkConnection'),
  ollamaRefresh: () => call<{ success: boolean; notices?: Notice[]; state?: OllamaState }>('ollama.refresh'),
}
