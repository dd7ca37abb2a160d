// Every bridge call of the provider and model screens. The core's provider service owns the
// records, the model lists and the current-model reconcile; this module only names the calls.
//
// Method names below are the ones these screens expect from the core's provider service.
// Not yet in docs/bridge.md when written (adjust here once the section lands):
//   providers.list, providers.changed (notification), providers.add, providers.update,
//   providers.remove, providers.setActive, providers.getApiKey, providers.setApiKey,
//   providers.addModel, providers.removeModel, providers.setModels, providers.fetchModelList,
//   providers.testModel, providers.ollamaStatus, providers.ollamaCheck, providers.ollamaRefresh.
import { RpcError, getBridge } from '../bridge'

export type ProviderType = 'openai' | 'ollama'

/** The in-memory provider snapshot as the core sends it (display order in lists). */
export interface ProviderSnapshot {
  key: string
  origin: 'preset' | 'custom' | string
  providerType: ProviderType | string
  displayName: string
  baseUrl?: string
  defaultBaseUrl?: string
  showApiKey: boolean
  showBaseUrl: boolean
  showDelete: boolean
  isActive: boolean
  selectedModels: string[]
  /** Whether an API key is stored; the key itself travels only through getApiKey. */
  hasApiKey?: boolean
  /** The core's effective base URL (configured, else default; absent when neither). */
  effectiveBaseUrl?: string
  /** Where the base-URL reset goes: set only for keys of the preset table. */
  resetBaseUrl?: string
  /** Older cores send the usable key in the snapshot; it is only ever read by the key field. */
  apiKey?: string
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
  isActive?: boolean
  selectedModels?: string[]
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

export interface OllamaStatus {
  isConfigured: boolean
  isActive: boolean
  baseUrl?: string
}

export interface OllamaCheckResult {
  success: boolean
  /** The manager's connection error text ("Ollama服务连接失败: …" and the like). */
  error?: string
}

export interface OllamaRefreshResult {
  success: boolean
  added: number
  removed: number
  error?: string
}

const call = <T>(method: string, params?: unknown) => getBridge().call<T>(method, params)

// A core without the dedicated method takes the same change through providers.update.
async function orUpdate(method: string, params: unknown, key: string, changes: Record<string, unknown>): Promise<OpResult> {
  try {
    return await call<OpResult>(method, params)
  } catch (err) {
    if (err instanceof RpcError && err.code === -32601) return call<OpResult>('providers.update', { key, changes })
    throw err
  }
}

export const providersApi = {
  list: () => call<{ providers: ProviderSnapshot[] }>('providers.list'),
  onChanged: (fn: (providers: ProviderSnapshot[]) => void) =>
    getBridge().on('providers.changed', (p: { providers?: ProviderSnapshot[] }) => {
      if (Array.isArray(p?.providers)) fn(p.providers)
    }),
  add: (input: NewProviderInput) => call<OpResult & { key?: string }>('providers.add', input),
  update: (key: string, changes: ProviderChanges) => call<OpResult>('providers.update', { key, changes }),
  remove: (key: string) => call<OpResult & { removed?: boolean }>('providers.remove', { key }),
  setActive: (key: string, active: boolean) => orUpdate('providers.setActive', { key, active }, key, { isActive: active }),
  getApiKey: (key: string) => call<{ success?: boolean; apiKey?: string }>('providers.getApiKey', { key }),
  setApiKey: (key: string, apiKey: string) => orUpdate('providers.setApiKey', { key, apiKey }, key, { apiKey }),
  addModel: (key: string, model: string) => call<OpResult>('providers.addModel', { key, model }),
  removeModel: (key: string, model: string) => call<OpResult>('providers.removeModel', { key, model }),
  setModels: (key: string, models: string[]) => orUpdate('providers.setModels', { key, models }, key, { selectedModels: models }),
  fetchModelList: (key: string) => call<ModelListResult>('providers.fetchModelList', { key }),
  testModel: (key: string, model: string) => call<OpResult>('providers.testModel', { key, model }),
  ollamaStatus: () => call<OllamaStatus>('providers.ollamaStatus'),
  ollamaCheck: () => call<OllamaCheckResult>('providers.ollamaCheck'),
  ollamaRefresh: () => call<OllamaRefreshResult>('providers.ollamaRefresh'),
}
