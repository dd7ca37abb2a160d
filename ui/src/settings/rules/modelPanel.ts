// Rules of the model panel and its dialogs that only the screen needs.
import { t } from '../../i18n'

/** At most this many chosen models are listed until the user asks for all. */
export const MODEL_DISPLAY_LIMIT = 50

/** Chosen models whose id contains the filter text, ignoring letter case, in list order. */
export function filterModels(models: readonly string[], filter: string): string[] {
  const needle = filter.trim().toLowerCase()
  if (!needle) return [...models]
  return models.filter((m) => m.toLowerCase().includes(needle))
}

/** The rows to show: the first 50 unless the show-all flag is set. */
export function visibleModels(filtered: readonly string[], showAll: boolean): string[] {
  return showAll ? [...filtered] : filtered.slice(0, MODEL_DISPLAY_LIMIT)
}

/** Whether the "Showing the first 50" line and the show-all button appear. */
export function isLimited(filteredCount: number, showAll: boolean): boolean {
  return !showAll && filteredCount > MODEL_DISPLAY_LIMIT
}

export type RenameCheck =
  | { kind: 'empty' }
  | { kind: 'unchanged' }
  | { kind: 'exists'; name: string }
  | { kind: 'rename'; name: string }

/** What confirming a model rename does, by the trimmed new name. */
export function checkModelRename(oldName: string, newName: string, chosen: readonly string[]): RenameCheck {
  const name = newName.trim()
  if (!name) return { kind: 'empty' }
  if (name === oldName) return { kind: 'unchanged' }
  if (chosen.includes(name)) return { kind: 'exists', name }
  return { kind: 'rename', name }
}

/** The chosen list after a rename: the new name appended, the old one removed. */
export function renamedList(chosen: readonly string[], oldName: string, newName: string): string[] {
  const next = chosen.filter((m) => m !== oldName)
  if (!next.includes(newName)) next.push(newName)
  return next
}

/** Offered models not yet chosen, in offered order. */
export function missingModels(offered: readonly string[], chosen: readonly string[]): string[] {
  const have = new Set(chosen)
  const seen = new Set<string>()
  const out: string[] = []
  for (const m of offered) {
    if (have.has(m) || seen.has(m)) continue
    seen.add(m)
    out.push(m)
  }
  return out
}

// The core tests a model and words the outcome (with the kind of failure); these texts are for
// a test that never reached it.
export function testSuccessNotice(model: string): string {
  return t('modelManager.testSucceeded', { model })
}

export function testFailureNotice(model: string, message?: string | null): string {
  return message ? t('modelManager.testFailedBecause', { model, message }) : t('modelManager.testFailed', { model })
}
