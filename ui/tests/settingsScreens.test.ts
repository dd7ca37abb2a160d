import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, type Router } from 'vue-router'
import { defineComponent, h, nextTick } from 'vue'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { useProvidersStore } from '../src/stores/providers'
import { useSettingsStore } from '../src/stores/settings'
import { resetOnboardingProbe, useOnboarding } from '../src/components/onboarding/useOnboarding'
import zhCN from '../src/i18n/zh-CN'
import { flush, setupCore, type Harness } from './helpers'

const ZH_UI_TITLE = zhCN.settings.uiSettings.pageTitle

const toasts = vi.hoisted(() => {
  const calls: { kind: string; text: string }[] = []
  const make = (kind: string) => (text: string) => void calls.push({ kind, text })
  const toast = Object.assign(make('default'), {
    success: make('success'),
    error: make('error'),
    warning: make('warning'),
    info: make('info'),
  })
  return { calls, toast }
})
vi.mock('vue-sonner', async (importOriginal) => ({ ...(await importOriginal<object>()), toast: toasts.toast }))

let wrapper: VueWrapper | null = null

beforeEach(() => {
  toasts.calls.length = 0
  resetOnboardingProbe()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await flush()
    await flushPromises()
    await nextTick()
  }
}

async function mountAt(component: any, path: string, initial: Record<string, string> = {}, props: Record<string, unknown> = {}) {
  const harness = await setupCore(initial)
  initLocale('en-US')
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const Host = defineComponent({ render: () => h(component, props) })
  wrapper = mount(Host, { attachTo: document.body, global: { plugins: [getActivePinia()!, router, i18nPlugin] } })
  await settle()
  return { ...harness, router }
}

const body = () => document.body
const q = (sel: string) => body().querySelector(sel) as HTMLElement | null
const qa = (sel: string) => [...body().querySelectorAll(sel)] as HTMLElement[]

async function type(el: HTMLElement | null, text: string): Promise<void> {
  const input = el as HTMLInputElement
  input.value = text
  input.dispatchEvent(new Event('input', { bubbles: true }))
  await settle()
}

async function click(el: HTMLElement | null): Promise<void> {
  if (!el) throw new Error('nothing to click')
  el.click()
  await settle()
}

async function addCustomProvider(core: Harness['core'], name: string, models: string[] = [], apiKey = 'sk-test'): Promise<string> {
  const { key } = core.handlers.get('providers.add')!({ name, providerType: 'openai', baseUrl: 'http://127.0.0.1:9/v1', apiKey, models }) as { key: string }
  await settle()
  return key
}

describe('settings dispatcher', () => {
  it.each([
    ['api', '[data-testid="api-setting"]'],
    ['model', '[data-testid="model-settings"]'],
    ['ui', '[data-testid="ui-settings"]'],
    ['about', '[data-testid="about"]'],
    ['data', '[data-testid="data-settings"]'],
  ])('tab %s shows its screen', async (tab, sel) => {
    const SettingsScreen = (await import('../src/settings/SettingsScreen.vue')).default
    await mountAt(SettingsScreen, `/setting/${tab}`, {}, { tab })
    // A screen loads on first use; on a loaded machine that takes seconds.
    await vi.waitUntil(() => q(sel), { timeout: 20000 })
  })

  it('"guide" shows nothing', async () => {
    const SettingsScreen = (await import('../src/settings/SettingsScreen.vue')).default
    await mountAt(SettingsScreen, '/setting/guide', {}, { tab: 'guide' })
    expect(q('[data-screen="setting"]')!.textContent!.trim()).toBe('')
  })
})

describe('provider settings page', () => {
  async function mountApi(path = '/setting/api', initial: Record<string, string> = {}) {
    const ApiSettingForm = (await import('../src/settings/api/ApiSettingForm.vue')).default
    return mountAt(ApiSettingForm, path, initial)
  }

  it('selects the first provider and shows the Ollama panel with its installed models', async () => {
    await mountApi()
    await settle()
    expect(q('[data-testid="provider-panel"]')!.dataset.provider).toBe('ollama')
    expect(qa('[data-testid="ollama-models"] li').map((li) => li.textContent!.trim())).toEqual(['llama3.2:3b', 'qwen2.5:7b'])
    expect(toasts.calls).toContainEqual({ kind: 'success', text: '发现 2 个新模型' })
    // The preset has a reset button and no rename entry.
    expect(q('[data-testid="base-url-reset"]')).not.toBeNull()
  })

  it('opens the add dialog once from ?showAddProvider=true and drops the parameter', async () => {
    const { router } = await mountApi('/setting/api?showAddProvider=true')
    await vi.waitUntil(() => q('[data-testid="add-provider-dialog"]'), { timeout: 5000 })
    await settle()
    expect(router.currentRoute.value.fullPath).toBe('/setting/api')
    document.body.querySelector('[data-testid="add-provider-dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await new Promise((r) => setTimeout(r, 400))
    await settle()
    expect(q('[data-testid="add-provider-dialog"]')).toBeNull()
  })

  it('adds a provider through the dialog: empty names are refused, the new provider is selected', async () => {
    const { core } = await mountApi()
    await click(q('[data-testid="add-provider"]'))
    await type(q('[data-testid="provider-name"]'), '   ')
    await click(q('[data-testid="provider-create"]'))
    expect(toasts.calls).toContainEqual({ kind: 'warning', text: 'Please enter provider name' })
    expect(q('[data-testid="add-provider-dialog"]')).not.toBeNull()

    await type(q('[data-testid="provider-name"]'), '  My API  ')
    await click(q('[data-testid="provider-create"]'))
    const add = core.calls.find((c) => c.method === 'providers.add')!
    expect(add.params).toEqual({ name: 'My API', providerType: 'openai', models: [], baseUrl: '', apiKey: '' })
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Provider My API added successfully' })
    expect(q('[data-testid="add-provider-dialog"]')).toBeNull()
    const panel = q('[data-testid="provider-panel"]')!
    expect(panel.dataset.provider).toMatch(/^custom_My_API_/)
    // A custom provider has no reset button; without a base URL or key nothing can be fetched.
    expect(q('[data-testid="base-url-reset"]')).toBeNull()
    const fetchAll = (await vi.waitUntil(() => q('[data-testid="fetch-all-models"]'), { timeout: 5000 })) as HTMLButtonElement
    expect(fetchAll.disabled).toBe(true)
  })

  it('warns about a base URL that is not absolute but keeps it, and shows the endpoint line the core sends', async () => {
    const { core } = await mountApi()
    const key = await addCustomProvider(core, 'Acme')
    await click(q(`[data-testid="provider-entry"][data-provider="${key}"]`))
    const input = q('[data-testid="base-url"]')!
    await type(input, 'abc')
    input.dispatchEvent(new Event('blur'))
    await settle()
    expect(toasts.calls).toContainEqual({ kind: 'warning', text: 'Please enter a valid URL (e.g. https://api.openai.com/v1)' })
    await type(input, 'https://h.example/v1/')
    await vi.waitFor(() => expect(q('[data-testid="chat-endpoint"]')!.textContent).toContain('https://h.example/v1/ (fake endpoint)'))
    const updates = core.calls.filter((c) => c.method === 'providers.update' && c.params.key === key)
    expect(updates.map((c) => c.params.changes.baseUrl)).toEqual(['abc', 'https://h.example/v1/'])
  })

  it('shows the API key only in its own masked field and writes edits without logging them', async () => {
    const { core } = await mountApi()
    const key = await addCustomProvider(core, 'Acme', [], 'sk-secret-123')
    await click(q(`[data-testid="provider-entry"][data-provider="${key}"]`))
    const field = q('[data-testid="api-key"]') as HTMLInputElement
    // Opening the panel does not fetch the key: the field holds the mask until Show.
    await settle()
    expect(field.value).not.toContain('sk-')
    expect(field.type).toBe('password')
    expect(core.calls.filter((c) => c.method === 'providers.revealApiKey')).toEqual([])
    await click(q('[data-testid="api-key-eye"]'))
    await settle()
    expect(field.type).toBe('text')
    expect(field.value).toBe('sk-secret-123')
    expect(core.calls.filter((c) => c.method === 'providers.revealApiKey').length).toBe(1)
    await type(field, 'sk-new-456')
    expect(core.calls.some((c) => c.method === 'providers.update' && c.params.changes.apiKey === 'sk-new-456')).toBe(true)
    const leaked = [...core.logs.map((l) => l.message), ...toasts.calls.map((t) => t.text)].filter((t) => t.includes('sk-'))
    expect(leaked).toEqual([])
    // The provider list snapshot carries no key.
    expect(JSON.stringify(useProvidersStore().providerList)).not.toContain('sk-')
  })

  it('typing after the mask stores only what was typed', async () => {
    const { core } = await mountApi()
    const key = await addCustomProvider(core, 'Acme', [], 'sk-secret-123')
    await click(q(`[data-testid="provider-entry"][data-provider="${key}"]`))
    const field = q('[data-testid="api-key"]') as HTMLInputElement
    await settle()
    await type(field, field.value + 'sk-typed')
    const updates = core.calls.filter((c) => c.method === 'providers.update' && c.params.key === key)
    expect(updates.map((c) => c.params.changes.apiKey)).toEqual(['sk-typed'])
    expect(core.calls.filter((c) => c.method === 'providers.revealApiKey')).toEqual([])
  })

  it('deleting the selected provider selects the first remaining one; deleting the last leaves the placeholder', async () => {
    const { core } = await mountApi()
    const key = await addCustomProvider(core, 'Acme')
    await click(q(`[data-testid="provider-entry"][data-provider="${key}"]`))
    core.handlers.get('providers.remove')!({ key: 'ollama' })
    await settle()
    expect(q('[data-testid="provider-panel"]')!.dataset.provider).toBe(key)
    core.handlers.get('providers.remove')!({ key })
    await settle()
    expect(q('[data-testid="provider-panel"]')).toBeNull()
    expect(q('[data-testid="provider-placeholder"]')!.textContent).toContain('Please select a provider')
  })

  it('compact layout: list alone, the panel with a back button once a provider is chosen, list again below 900 px', async () => {
    const original = window.innerWidth
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 800 })
    try {
      await mountApi()
      expect(q('[data-testid="provider-list"]')).not.toBeNull()
      expect(q('[data-testid="provider-panel"]')).toBeNull()
      await click(q('[data-testid="provider-entry"][data-provider="ollama"]'))
      expect(q('[data-testid="provider-list"]')).toBeNull()
      expect(q('[data-testid="panel-back"]')).not.toBeNull()
      await click(q('[data-testid="panel-back"]'))
      expect(q('[data-testid="provider-panel"]')).toBeNull()
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1200 })
      window.dispatchEvent(new Event('resize'))
      await settle()
      expect(q('[data-testid="provider-list"]')).not.toBeNull()
      expect(q('[data-testid="provider-panel"]')).not.toBeNull()
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: 700 })
      window.dispatchEvent(new Event('resize'))
      await settle()
      expect(q('[data-testid="provider-panel"]')).toBeNull()
    } finally {
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: original })
    }
  })

  it('Ollama server down: the status shows the failure and the chosen models stay', async () => {
    const harness = await setupCore()
    harness.core.handlers.get('providers.setModels')!({ key: 'ollama', models: ['kept'] })
    harness.core.providers.options.ollamaModels = null
    const ApiSettingForm = (await import('../src/settings/api/ApiSettingForm.vue')).default
    initLocale('en-US')
    const router = createAppRouter(createMemoryHistory())
    await router.push('/setting/api')
    wrapper = mount(ApiSettingForm, { attachTo: document.body, global: { plugins: [getActivePinia()!, router, i18nPlugin] } })
    await settle()
    expect(q('[data-testid="ollama-status"]')!.textContent).toContain('Ollama服务连接失败: fetch failed')
    expect(q('[data-testid="ollama-retry"]')).not.toBeNull()
    // The list says the server does not answer, not merely that Ollama is switched on.
    expect(q('[data-testid="ollama-entry-status"]')!.textContent).toBe('Switched on, but the server does not answer')
    expect(q('[data-provider="ollama"] .dot')!.getAttribute('data-state')).toBe('warn')
    expect(qa('[data-testid="ollama-models"] li').map((li) => li.textContent!.trim())).toEqual(['kept'])
    await click(q('[data-testid="ollama-refresh"]'))
    expect(toasts.calls).toContainEqual({ kind: 'error', text: '刷新本地模型失败: fetch failed' })
  })
})

describe('model panel', () => {
  async function mountPanel(models: string[], apiKey = 'sk-test') {
    const ApiSettingForm = (await import('../src/settings/api/ApiSettingForm.vue')).default
    const harness = await mountAt(ApiSettingForm, '/setting/api')
    const key = await addCustomProvider(harness.core, 'Acme', models, apiKey)
    await click(q(`[data-testid="provider-entry"][data-provider="${key}"]`))
    return { ...harness, key }
  }
  const rows = () => qa('[data-testid="model-list"] li').map((li) => li.dataset.model)

  it('shows 50 of 120 with "Show all 120 models"; a filter change clears show-all', async () => {
    await mountPanel(Array.from({ length: 120 }, (_, i) => `m-${String(i).padStart(3, '0')}`))
    expect(rows()).toHaveLength(50)
    expect(q('[data-testid="model-limit"]')!.textContent).toContain('Showing the first 50 models')
    expect(q('[data-testid="show-all-models"]')!.textContent!.trim()).toBe('Show all 120 models')
    await click(q('[data-testid="show-all-models"]'))
    expect(rows()).toHaveLength(120)
    expect(q('[data-testid="model-limit"]')).toBeNull()
    await type(q('[data-testid="model-filter"]'), 'm-0')
    expect(rows()).toHaveLength(50)
    expect(q('[data-testid="show-all-models"]')!.textContent!.trim()).toBe('Show all 100 models')
    await type(q('[data-testid="model-filter"]'), 'M-00')
    expect(rows()).toHaveLength(10)
    expect(q('[data-testid="model-limit"]')).toBeNull()
  })

  it('empty list shows the empty state', async () => {
    await mountPanel([])
    expect(q('[data-testid="model-empty"]')!.textContent).toContain('No selected models')
  })

  it('tests a model: success notice, and a 401 failure naming the bad key, in the interface language', async () => {
    const { core, key } = await mountPanel(['gpt-4o'])
    await click(q('[data-model="gpt-4o"] [data-action="test"]'))
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Model gpt-4o tested successfully ✅' })
    core.handlers.get('providers.update')!({ key, changes: { apiKey: 'bad' } })
    await click(q('[data-model="gpt-4o"] [data-action="test"]'))
    expect(toasts.calls).toContainEqual({ kind: 'error', text: 'Model gpt-4o test failed ❌ - invalid API key' })
    expect((q('[data-model="gpt-4o"] [data-action="test"]') as HTMLButtonElement).disabled).toBe(false)
  })

  it('renames: an existing name warns, a new one moves to the end', async () => {
    const { core, key } = await mountPanel(['a', 'b', 'c'])
    await click(q('[data-model="a"] [data-action="rename"]'))
    const input = q('[data-testid="rename-model-input"]')
    expect((input as HTMLInputElement).value).toBe('a')
    await type(input, 'c')
    await click(q('[data-testid="rename-model-confirm"]'))
    expect(toasts.calls).toContainEqual({ kind: 'warning', text: 'A model with this name already exists' })
    await type(q('[data-testid="rename-model-input"]'), ' z ')
    await click(q('[data-testid="rename-model-confirm"]'))
    expect(rows()).toEqual(['b', 'c', 'z'])
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Model renamed to z' })
    expect(q('[data-testid="rename-model-dialog"]')).toBeNull()
    expect(useProvidersStore().getProvider(key)!.selectedModels).toEqual(['b', 'c', 'z'])
    expect(core.calls.filter((c) => c.method === 'providers.addModel').map((c) => c.params.model)).toEqual(['z'])
  })

  it('fetches all models, adds one, adds the missing ones, deletes one', async () => {
    await mountPanel(['gpt-4o'])
    await click(q('[data-testid="fetch-all-models"]'))
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Successfully fetched 3 models' })
    const dialog = q('[data-testid="all-models-dialog"]')!
    expect(dialog.querySelector('[data-model="gpt-4o"]')!.textContent).toContain('Added')
    await click(dialog.querySelector('[data-model="o3-mini"] [data-action="add"]') as HTMLElement)
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Model o3-mini added to selected list' })
    await click(q('[data-testid="add-missing"]'))
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Successfully added 1 model' })
    expect(rows()).toEqual(['gpt-4o', 'o3-mini', 'gpt-4o-mini'])
    await click(q('[data-model="o3-mini"] [data-action="delete"]'))
    expect(rows()).toEqual(['gpt-4o', 'gpt-4o-mini'])
    expect(toasts.calls).toContainEqual({ kind: 'success', text: 'Model o3-mini removed from selected list' })
  })

  it('a failed fetch is said once, in the dialog: no toast, no warning on top', async () => {
    const { core, key } = await mountPanel([])
    core.handlers.get('providers.update')!({ key, changes: { apiKey: 'bad' } })
    await click(q('[data-testid="fetch-all-models"]'))
    expect(toasts.calls.filter((c) => c.kind !== 'success')).toEqual([])
    const error = q('[data-testid="all-models-error"]')!
    expect(error.textContent).toContain('The model list could not be fetched')
    expect(error.textContent).toContain('[Provider Instance] Failed to fetch models: 401 Unauthorized')
    expect((q('[data-testid="replace-all"]') as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('model settings', () => {
  it('clears a summary model whose provider is switched off, but keeps it when the list empties', async () => {
    const ModelSettingComponent = (await import('../src/settings/model/ModelSettingComponent.vue')).default
    const { core } = await mountAt(ModelSettingComponent, '/setting/model')
    const settings = useSettingsStore()
    const a = await addCustomProvider(core, 'A', ['org/model-x'])
    const b = await addCustomProvider(core, 'B', ['m'])
    core.handlers.get('providers.setModels')!({ key: 'ollama', models: [] })
    settings.enableSeparateSummaryModel = true
    settings.enableDefaultModel = true
    await settle()
    const select = q('[data-testid="summary-model-select"]') as HTMLSelectElement
    select.value = `${a}/org/model-x`
    select.dispatchEvent(new Event('change'))
    await settle()
    expect([settings.summaryProvider, settings.summaryModel]).toEqual([a, 'org/model-x'])
    const def = q('[data-testid="default-model-select"]') as HTMLSelectElement
    def.value = `${b}/m`
    def.dispatchEvent(new Event('change'))
    await settle()

    core.handlers.get('providers.setActive')!({ key: a, active: false })
    await settle()
    expect([settings.summaryProvider, settings.summaryModel]).toEqual(['', ''])
    expect([settings.defaultProvider, settings.defaultModel]).toEqual([b, 'm'])

    core.handlers.get('providers.setActive')!({ key: b, active: false })
    await settle()
    expect([settings.defaultProvider, settings.defaultModel]).toEqual([b, 'm'])
    expect(q('[data-testid="model-settings"]')!.textContent).toContain('Please configure models in API settings first')
  })

  it('migrates a legacy summary choice once', async () => {
    const ModelSettingComponent = (await import('../src/settings/model/ModelSettingComponent.vue')).default
    const { core } = await mountAt(ModelSettingComponent, '/setting/model', { 'chat/summaryModelKey': 'ollama:llama3:8b' })
    const settings = useSettingsStore()
    expect([settings.summaryProvider, settings.summaryModel]).toEqual(['ollama', 'llama3:8b'])
    expect(core.kv.has('chat/summaryModelKey')).toBe(false)
  })
})

describe('interface settings', () => {
  it('stores the remote-image switch as "true"/"false" and switches the language at once', async () => {
    const UiSettingComponent = (await import('../src/settings/ui/UiSettingComponent.vue')).default
    const { core } = await mountAt(UiSettingComponent, '/setting/ui')
    await click(q('[data-testid="auto-load-remote-images"]'))
    expect(core.kv.get('ui/autoLoadRemoteImages')).toBe('true')
    await click(q('[data-testid="auto-load-remote-images"]'))
    expect(core.kv.get('ui/autoLoadRemoteImages')).toBe('false')

    const lang = q('[data-testid="language-select"]') as HTMLSelectElement
    lang.value = 'zh-CN'
    lang.dispatchEvent(new Event('change'))
    await settle()
    expect(q('[data-testid="ui-settings"] h1')!.textContent).toBe(ZH_UI_TITLE)
    expect(core.kv.get('zentrova-locale')).toBe('zh-CN')
    initLocale('en-US')
  })

  it('hides the global shortcut rows by default and records a combination when shown', async () => {
    const UiSettingComponent = (await import('../src/settings/ui/UiSettingComponent.vue')).default
    await mountAt(UiSettingComponent, '/setting/ui')
    expect(q('[data-testid="global-shortcut"]')).toBeNull()
    const settings = useSettingsStore()
    settings.showGlobalShortcutSettings = true
    settings.enableGlobalShortcut = true
    await settle()
    const field = q('[data-testid="shortcut-field"]')!
    field.dispatchEvent(new Event('focus'))
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', bubbles: true }))
    await settle()
    expect(q('[data-testid="shortcut-error"]')!.textContent).toContain('modifier key')
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', ctrlKey: true, bubbles: true }))
    await settle()
    expect(settings.globalShortcut).toBe('CommandOrControl+Return')
    expect(q('[data-testid="shortcut-error"]')).toBeNull()
  })
})

describe('onboarding', () => {
  async function mountOnboarding(initial: Record<string, string> = {}, ollamaModels?: string[] | null) {
    const OnboardingDialog = (await import('../src/components/OnboardingDialog.vue')).default
    const harness = await setupCore(initial)
    if (ollamaModels !== undefined) harness.core.providers.options.ollamaModels = ollamaModels
    initLocale('en-US')
    const router: Router = createAppRouter(createMemoryHistory())
    await router.push('/')
    await router.isReady()
    wrapper = mount(OnboardingDialog, { attachTo: document.body, global: { plugins: [getActivePinia()!, router, i18nPlugin] } })
    await settle()
    return { ...harness, router }
  }
  const dialog = () => q('[data-testid="onboarding-dialog"]')

  it('with a running Ollama: Next shows "Ollama Service Connected", switches it on with all models and picks the first', async () => {
    const { core } = await mountOnboarding()
    expect(dialog()!.dataset.step).toBe('welcome')
    expect(dialog()!.textContent).toContain('Welcome to Zentrova')
    core.handlers.get('providers.setActive')!({ key: 'ollama', active: false })
    await click(q('[data-testid="onboarding-primary"]'))
    expect(dialog()!.textContent).toContain('Ollama Service Connected')
    expect(q('[data-testid="onboarding-secondary"]')).toBeNull()
    const ollama = useProvidersStore().getProvider('ollama')!
    expect(ollama.isActive).toBe(true)
    expect(ollama.selectedModels).toEqual(['llama3.2:3b', 'qwen2.5:7b'])
    const settings = useSettingsStore()
    expect([settings.currentModel, settings.currentProvider]).toEqual(['llama3.2:3b', 'ollama'])
    await click(q('[data-testid="onboarding-primary"]'))
    expect(dialog()).toBeNull()
    expect(core.kv.get('onboarding/hasCompletedOnboarding')).toBe('true')
    expect(core.kv.get('onboarding/currentStep')).toBe('complete')
  })

  it('without Ollama: Complete opens the provider settings with the add dialog', async () => {
    const { router } = await mountOnboarding({}, null)
    await click(q('[data-testid="onboarding-primary"]'))
    expect(dialog()!.textContent).toContain('Configure AI Models')
    await click(q('[data-testid="onboarding-primary"]'))
    expect(router.currentRoute.value.fullPath).toBe('/setting/api?showAddProvider=true')
    expect(dialog()).toBeNull()
  })

  it('with no "ollama" provider the probe stays "not probed" and Complete does not navigate', async () => {
    const { core, router } = await mountOnboarding()
    core.handlers.get('providers.remove')!({ key: 'ollama' })
    await settle()
    await click(q('[data-testid="onboarding-primary"]'))
    expect(useOnboarding().ollamaConnected.value).toBeNull()
    expect(core.calls.some((c) => c.method === 'providers.fetchModelList')).toBe(false)
    expect(dialog()!.textContent).toContain('Configure AI Models')
    await click(q('[data-testid="onboarding-primary"]'))
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(dialog()).toBeNull()
    expect(core.kv.get('onboarding/hasCompletedOnboarding')).toBe('true')
  })

  it('an empty model list counts as not connected; Configure Later closes without navigating', async () => {
    const { router } = await mountOnboarding({}, [])
    await click(q('[data-testid="onboarding-primary"]'))
    expect(dialog()!.textContent).toContain('Configure AI Models')
    await click(q('[data-testid="onboarding-secondary"]'))
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(dialog()).toBeNull()
  })

  it('Skip completes without probing; a finished onboarding does not open again', async () => {
    const { core } = await mountOnboarding()
    await click(q('[data-testid="onboarding-secondary"]'))
    expect(core.calls.some((c) => c.method === 'providers.fetchModelList')).toBe(false)
    expect(core.kv.get('onboarding/hasCompletedOnboarding')).toBe('true')
    wrapper!.unmount()
    wrapper = null
    await mountOnboarding({ 'onboarding/hasCompletedOnboarding': 'true' })
    expect(dialog()).toBeNull()
  })

  it('closing with Escape leaves onboarding incomplete, so it opens again at the welcome step', async () => {
    const { core } = await mountOnboarding()
    dialog()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await settle()
    expect(dialog()).toBeNull()
    expect(core.kv.get('onboarding/hasCompletedOnboarding')).toBe('false')
    wrapper!.unmount()
    wrapper = null
    await mountOnboarding(Object.fromEntries(core.kv))
    expect(dialog()!.dataset.step).toBe('welcome')
  })
})
