// Rules of the model settings screen: the option list, how an option value splits back into
// provider and model, which stored choices a changed list drops, and the legacy migration.
import type { ProviderSnapshot } from '../../api/providers'

export interface ModelOption {
  label: string
  value: string
}

export interface ModelChoice {
  provider: string
  model: string
}

/** One option per chosen model of every active provider, in display and list order. */
export function buildModelOptions(providers: readonly Pick<ProviderSnapshot, 'key' | 'displayName' | 'isActive' | 'selectedModels'>[]): ModelOption[] {
  const out: ModelOption[] = []
  for (const p of providers) {
    if (!p.isActive) continue
    const name = p.displayName || p.key
    for (const model of p.selectedModels ?? []) out.push({ label: `${model} (${name})`, value: `${p.key}/${model}` })
  }
  return out
}

/** The selector value of a stored choice: empty when either part is empty. */
export function choiceValue(provider: string, model: string): string {
  return provider && model ? `${provider}/${model}` : ''
}

/**
 * Splits an option value at the first "/" (model ids may contain "/"). The summary selector
 * also accepts the older "provider:model" form. Null means "clear both settings".
 */
export function splitModelValue(value: string | null | undefined, summary = false): ModelChoice | null {
  if (!value) return null
  let at = value.indexOf('/')
  if (at < 0 && summary) at = value.indexOf(':')
  if (at <= 0 || at === value.length - 1) return null
  return { provider: value.slice(0, at), model: value.slice(at + 1) }
}

export type SelectionName = 'default' | 'summary' | 'memory'

/**
 * The selections to clear when the option list changes: only when both the previous and the
 * new list are non-empty, and only those whose value is not among the new options.
 */
export function staleSelections(
  previous: readonly ModelOption[],
  next: readonly ModelOption[],
  current: Record<SelectionName, string>,
): SelectionName[] {
  if (previous.length === 0 || next.length === 0) return []
  const values = new Set(next.map((o) => o.value))
  return (Object.keys(current) as SelectionName[]).filter((name) => current[name] !== '' && !values.has(current[name]))
}

/** The legacy "chat/summaryModelKey" choice to adopt, or null when nothing should change. */
export function legacySummaryChoice(summaryProvider: string, summaryModel: string, legacy: string | null): ModelChoice | null {
  if (summaryProvider || summaryModel || legacy === null) return null
  const at = legacy.indexOf(':')
  if (at < 0) return null
  return { provider: legacy.slice(0, at), model: legacy.slice(at + 1) }
}
