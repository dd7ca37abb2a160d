// The switcher's list: one group per active provider with chosen models, in display order,
// narrowed by the filter text (case-insensitive, on the model id).
import type { ProviderInfo } from '../../api/models'

export interface ModelGroup {
  key: string
  name: string
  models: string[]
}

export function modelGroups(providers: readonly ProviderInfo[], filter = ''): ModelGroup[] {
  const needle = filter.trim().toLowerCase()
  const groups: ModelGroup[] = []
  for (const p of providers) {
    if (!p.active || p.models.length === 0) continue
    const models = p.models.map((m) => m.id).filter((id) => !needle || id.toLowerCase().includes(needle))
    if (models.length) groups.push({ key: p.key, name: p.name || p.key, models })
  }
  return groups
}
