// What the core put into the document for the first paint (desktop window and serve alike):
// the key-value entries, the settings, and whether the core has finished its migrations.
// Read once; null when the document carries none (the test core) or it is unreadable, and
// start-up then asks the bridge for each.
import type { SettingsRecord } from '../stores/settingsTypes'

export interface FirstDocumentData {
  entries: Record<string, string>
  settings: SettingsRecord
  ready: boolean
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

export function readFirstDocumentData(doc: Document = document): FirstDocumentData | null {
  const block = doc.getElementById('zv-first-document')
  if (!block) return null
  block.remove()  // a later read (after a hot reload) must not take stale data
  try {
    const data: unknown = JSON.parse(block.textContent ?? '')
    if (!isObject(data) || !isObject(data.entries) || !isObject(data.settings)) return null
    const entries: Record<string, string> = {}
    for (const [key, value] of Object.entries(data.entries)) {
      if (typeof value === 'string') entries[key] = value
    }
    return { entries, settings: data.settings as unknown as SettingsRecord, ready: data.ready === true }
  } catch {
    return null
  }
}
