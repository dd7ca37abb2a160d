// "app-settings": a thin mirror of the core's settings record. Reads are synchronous; a
// write shows at once and is confirmed (or corrected) by the core's answer.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, type WritableComputedRef } from 'vue'
import { getBridge } from '../bridge'
import { createLogger } from '../lib/logger'
import { SETTINGS_KEYS, placeholderSettings, type SettingsKey, type SettingsRecord } from './settingsTypes'

const log = createLogger('SettingsStore')

// Loaded before mount so the store is complete as soon as it exists.
let initialRecord: SettingsRecord | null = null
let initialMayBeStale = false

export async function loadSettings(): Promise<SettingsRecord> {
  const { settings } = await getBridge().call<{ settings: SettingsRecord }>('settings.get')
  initialRecord = settings
  initialMayBeStale = false
  return settings
}

/**
 * Starts from the record the first document carried; the store re-reads it once it exists,
 * for changes made before the core's notifications reached this page.
 */
export function useFirstDocumentSettings(settings: SettingsRecord): void {
  initialRecord = settings
  initialMayBeStale = true
}

/** Test hook: forget the preloaded record. */
export function resetLoadedSettings(): void {
  initialRecord = null
  initialMayBeStale = false
}

type KeyRefs = { [K in SettingsKey]: WritableComputedRef<SettingsRecord[K]> }

export const useSettingsStore = defineStore('app-settings', () => {
  const bridge = getBridge()
  const record = shallowRef<SettingsRecord>({ ...placeholderSettings(), ...(initialRecord ?? {}) })
  const isReady = ref(true)
  let inFlight = 0
  let heldRemote: SettingsRecord | null = null

  function replace(next: SettingsRecord): void {
    record.value = { ...placeholderSettings(), ...next }
  }

  bridge.on('settings.changed', (p: { settings: SettingsRecord }) => {
    if (!p?.settings) return
    if (inFlight > 0) heldRemote = p.settings
    else replace(p.settings)
  })
  function refetch(): void {
    bridge
      .call<{ settings: SettingsRecord }>('settings.get')
      .then((r) => {
        if (inFlight === 0 && r?.settings) replace(r.settings)
      })
      .catch((err) => log.warn('Failed to re-read the settings:', err))
  }
  // After a reconnect, and after the whole key-value store was cleared (the core then
  // answers with the defaults).
  bridge.onEvent('reconnected', refetch)
  bridge.on('kv.cleared', refetch)
  if (initialMayBeStale) {
    initialMayBeStale = false
    refetch()
  }

  function set<K extends SettingsKey>(key: K, value: SettingsRecord[K]): void {
    if (Object.is(record.value[key], value)) return
    record.value = { ...record.value, [key]: value }
    inFlight++
    bridge
      .call<{ success: boolean; error?: string; settings?: SettingsRecord }>('settings.set', { key, value })
      .then((res) => {
        if (!res?.success) log.error('Failed to save setting', key + ':', res?.error ?? 'unknown error')
        if (res?.settings) heldRemote = res.settings
      })
      .catch((err) => log.error('Failed to save setting', key + ':', err))
      .finally(() => {
        inFlight--
        if (inFlight === 0 && heldRemote) {
          const latest = heldRemote
          heldRemote = null
          replace(latest)
        }
      })
  }

  const keyRefs = Object.fromEntries(
    SETTINGS_KEYS.map((key) => [
      key,
      computed({
        get: () => record.value[key],
        set: (v) => set(key, v as never),
      }),
    ]),
  ) as unknown as KeyRefs

  async function ensureInitialized(): Promise<void> {}

  return { ...keyRefs, record, isReady, set, ensureInitialized }
})
