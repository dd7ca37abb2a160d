import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { resetThemeForTests, useTheme } from '../src/composables/useTheme'
import { useSettingsStore } from '../src/stores/settings'
import { SETTINGS_KEYS } from '../src/stores/settingsTypes'
import { flush, otherWindow, setupCore } from './helpers'

function fakeColourScheme(prefersDark: boolean | null) {
  const listeners: ((e: { matches: boolean }) => void)[] = []
  const mq = {
    matches: prefersDark === true,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.push(l),
  }
  vi.stubGlobal('matchMedia', () => mq)
  return (dark: boolean) => {
    mq.matches = dark
    for (const l of listeners) l({ matches: dark })
  }
}

afterEach(() => {
  resetThemeForTests()
  vi.unstubAllGlobals()
  document.documentElement.className = ''
  document.documentElement.removeAttribute('data-theme')
})

describe('settings mirror', () => {
  it('exposes the 29 keys of the core record', async () => {
    await setupCore()
    const s = useSettingsStore()
    expect(SETTINGS_KEYS).toHaveLength(29)
    expect(s.showTokenUsage).toBe(true)
    expect(s.theme).toBe('system')
    expect(s.isReady).toBe(true)
    await expect(s.ensureInitialized()).resolves.toBeUndefined()
  })

  it('shows a write at once and sends it to the core', async () => {
    const { core } = await setupCore()
    const s = useSettingsStore()
    s.currentModel = 'llama3'
    expect(s.currentModel).toBe('llama3')
    await flush()
    expect(core.calls.filter((c) => c.method === 'settings.set')).toEqual([
      { method: 'settings.set', params: { key: 'currentModel', value: 'llama3' } },
    ])
    expect(core.settings().currentModel).toBe('llama3')
  })

  it('writing the current value sends nothing', async () => {
    const { core } = await setupCore()
    const s = useSettingsStore()
    s.theme = 'system'
    await flush()
    expect(core.calls.some((c) => c.method === 'settings.set')).toBe(false)
  })

  it('follows settings.changed from another window', async () => {
    const { core } = await setupCore()
    const s = useSettingsStore()
    await otherWindow(core).call('settings.set', { key: 'showTokenUsage', value: false })
    await flush()
    expect(s.showTokenUsage).toBe(false)
  })

  it('re-reads the record after a reconnect and after the store was cleared', async () => {
    const { core, transport } = await setupCore()
    const s = useSettingsStore()
    transport.drop()
    core.kv.set('zentrova:settings:state', JSON.stringify({ currentModel: 'm1' }))
    transport.reopen()
    await flush()
    expect(s.currentModel).toBe('m1')
    await otherWindow(core).call('kv.clear')
    await flush()
    expect(s.currentModel).toBe('')
  })

  it('a quick series of own writes ends on the last value', async () => {
    await setupCore()
    const s = useSettingsStore()
    s.summaryModel = 'a'
    s.summaryModel = 'b'
    s.summaryModel = 'c'
    await flush()
    expect(s.summaryModel).toBe('c')
  })

  it('the core correcting a write wins', async () => {
    const { core } = await setupCore()
    core.handlers.set('settings.set', () => ({ success: false, error: 'invalid value', settings: core.settings() }))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = useSettingsStore()
    s.defaultModelTemperature = 7
    expect(s.defaultModelTemperature).toBe(7)
    await flush()
    expect(s.defaultModelTemperature).toBeNull()
  })
})

describe('theme', () => {
  it.each([
    ['system', true, 'dark', true],
    ['system', false, 'light', false],
    ['system', null, 'light', false],
    ['dark', false, 'dark', true],
    ['light', true, 'light', false],
  ] as const)('theme %s, system prefers dark %s -> %s', async (theme, prefersDark, resolved, hasDark) => {
    fakeColourScheme(prefersDark)
    await setupCore({ 'zentrova:settings:state': JSON.stringify({ theme }) })
    const { currentTheme } = useTheme()
    expect(currentTheme.value).toBe(resolved)
    const root = document.documentElement
    expect(root.classList.contains('dark')).toBe(hasDark)
    expect(root.getAttribute('data-theme')).toBe(resolved)
  })

  it('follows the system scheme and setTheme', async () => {
    const setSystemDark = fakeColourScheme(false)
    await setupCore()
    const { currentTheme, setTheme } = useTheme()
    expect(currentTheme.value).toBe('light')
    setSystemDark(true)
    await nextTick()
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    setTheme('light')
    await nextTick()
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(useSettingsStore().theme).toBe('light')
  })
})
