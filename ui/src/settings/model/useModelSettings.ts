// State of the model settings screen over the settings store: the option list of the active
// providers' chosen models, the three selectors, their clean-up when the list changes and the
// one-time migration of the legacy summary choice.
import { computed, watch } from 'vue'
import { kv } from '../../lib/kv'
import { createLogger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'
import { useSettingsStore } from '../../stores/settings'
import type { SettingsKey } from '../../stores/settingsTypes'
import { buildModelOptions, choiceValue, legacySummaryChoice, splitModelValue, staleSelections, type SelectionName } from '../rules/modelSettings'

const log = createLogger('ModelSetting')

export const LEGACY_SUMMARY_KEY = 'chat/summaryModelKey'

const FIELDS: Record<SelectionName, { provider: SettingsKey; model: SettingsKey }> = {
  default: { provider: 'defaultProvider', model: 'defaultModel' },
  summary: { provider: 'summaryProvider', model: 'summaryModel' },
  memory: { provider: 'memoryProvider', model: 'memoryModel' },
}

export function useModelSettings() {
  const settings = useSettingsStore()
  const providers = useProvidersStore()

  providers.ready().catch((err) => log.error('Failed to load the providers:', err))

  const options = computed(() => buildModelOptions(providers.activeProviders))
  const hasModels = computed(() => options.value.length > 0)

  const value = (name: SelectionName) =>
    choiceValue(settings.record[FIELDS[name].provider] as string, settings.record[FIELDS[name].model] as string)

  const values = computed(() => ({ default: value('default'), summary: value('summary'), memory: value('memory') }))

  function write(name: SelectionName, provider: string, model: string): void {
    settings.set(FIELDS[name].provider, provider as never)
    settings.set(FIELDS[name].model, model as never)
  }

  function choose(name: SelectionName, optionValue: string): void {
    const choice = splitModelValue(optionValue, name === 'summary')
    write(name, choice?.provider ?? '', choice?.model ?? '')
  }

  // Only a change between two non-empty lists clears choices: an empty list usually means
  // the providers are still loading, and that must not wipe what the user picked.
  watch(options, (next, previous) => {
    for (const name of staleSelections(previous ?? [], next, values.value)) write(name, '', '')
  })

  function migrateLegacySummary(): void {
    const choice = legacySummaryChoice(settings.summaryProvider, settings.summaryModel, kv.get(LEGACY_SUMMARY_KEY))
    if (!choice) return
    write('summary', choice.provider, choice.model)
    kv.remove(LEGACY_SUMMARY_KEY)
    log.info('Migrated legacy summary model selection.')
  }

  return { settings, options, hasModels, values, choose, migrateLegacySummary }
}
