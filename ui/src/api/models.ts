// Bridge calls for providers and their chosen models (the model switcher and the composer).
//
// Expected before docs/bridge.md documents them (adjust the names here when it does):
//   providers.list → { providers } in display order, each with key, displayName, isActive and
//   selectedModels; notification providers.changed { providers }.
import { call, getBridge } from '../bridge'

export interface ProviderModel {
  /** The model id the service knows (may itself contain "/"). */
  id: string
}

export interface ProviderInfo {
  key: string
  name: string
  active: boolean
  /** The chosen models in list order. */
  models: ProviderModel[]
}

/** Accepts model entries as plain ids or records carrying `id`, `modelId` or `name`. */
function normaliseModels(raw: unknown): ProviderModel[] {
  if (!Array.isArray(raw)) return []
  const out: ProviderModel[] = []
  for (const m of raw) {
    if (typeof m === 'string') out.push({ id: m })
    else if (m && typeof m === 'object') {
      const r = m as Record<string, unknown>
      const id = r.id ?? r.modelId ?? r.name
      if (typeof id === 'string' && id) out.push({ id })
    }
  }
  return out
}

export function normaliseProviders(raw: unknown): ProviderInfo[] {
  if (!Array.isArray(raw)) return []
  return raw
    .filter((p): p is Record<string, unknown> => !!p && typeof p === 'object' && typeof (p as any).key === 'string')
    .map((p) => ({
      key: p.key as string,
      name: typeof p.displayName === 'string' ? p.displayName : typeof p.name === 'string' ? p.name : '',
      active: p.isActive !== false && p.active !== false,
      models: normaliseModels(p.models ?? p.selectedModels),
    }))
}

export async function listProviders(): Promise<ProviderInfo[]> {
  const res = await call<{ providers?: unknown }>('providers.list')
  return normaliseProviders(res?.providers)
}

export function onProvidersChanged(fn: (providers: ProviderInfo[]) => void): () => void {
  return getBridge().on('providers.changed', (p: { providers?: unknown }) => {
    if (Array.isArray(p?.providers)) fn(normaliseProviders(p.providers))
  })
}
