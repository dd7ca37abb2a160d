import { mount, type VueWrapper } from '@vue/test-utils'
import { afterAll, afterEach, describe, expect, it, vi } from 'vitest'
import { getActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { defineComponent } from 'vue'
import App from '../src/App.vue'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { useChatStore } from '../src/stores/chat'
import { useEnvironmentStore } from '../src/stores/environment'
import { resetThemeForTests } from '../src/composables/useTheme'
import { flush, setupCore } from './helpers'

let wrapper: VueWrapper | null = null

async function mountApp(path: string, initial: Record<string, string> = {}) {
  const harness = await setupCore(initial)
  initLocale('en-US')
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  wrapper = mount(App, {
    attachTo: document.body,
    global: {
      plugins: [getActivePinia()!, router, i18nPlugin],
      stubs: { Toaster: defineComponent({ name: 'Toaster', template: '<div class="toaster-stub" />' }) },
    },
  })
  await flush()
  return { ...harness, router, wrapper }
}

// A chat route starts loading the conversation screen in the background; let that finish
// before the test environment goes, or the late import fails after teardown.
afterAll(async () => {
  await import('../src/screens/ConversationScreen.vue')
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  resetThemeForTests()
})

function mouse(type: string, clientX: number) {
  document.dispatchEvent(new MouseEvent(type, { clientX, bubbles: true }))
}

describe('root view', () => {
  it('clamps the sidebar drag to [200, 480] and persists the width', async () => {
    const { wrapper, core } = await mountApp('/')
    const handle = wrapper.get('[data-testid="sidebar-resize-handle"]')
    await handle.trigger('mousedown', { clientX: 288 })
    expect(wrapper.find('.app-layout').classes()).toContain('dragging')
    mouse('mousemove', 50)
    expect(useChatStore().sidebarWidth).toBe(200)
    mouse('mousemove', 900)
    expect(useChatStore().sidebarWidth).toBe(480)
    mouse('mousemove', 333)
    mouse('mouseup', 333)
    mouse('mousemove', 250) // released: no effect
    await flush()
    expect(useChatStore().sidebarWidth).toBe(333)
    expect(core.kv.get('config/sidebarWidth')).toBe('333')
    expect(wrapper.find('.app-layout').classes()).not.toContain('dragging')
  })

  it.each([
    ['5000', '480px'],
    ['10', '200px'],
    ['not a number', '288px'],
  ])('shows a stored width of %s as %s', async (stored, shown) => {
    const { wrapper } = await mountApp('/', { 'config/sidebarWidth': stored })
    expect(wrapper.get('[data-testid="chat-sidebar"]').attributes('style')).toContain(`width: ${shown}`)
  })

  it('shows no handle while the sidebar is collapsed', async () => {
    const { wrapper } = await mountApp('/', { 'config/isSidebarCollapsed': 'true' })
    expect(wrapper.find('[data-testid="sidebar-resize-handle"]').exists()).toBe(false)
  })

  it('"/setting" lands on "/setting/api"; unknown tabs show the api screen', async () => {
    const { router, wrapper } = await mountApp('/setting')
    expect(router.currentRoute.value.fullPath).toBe('/setting/api')
    expect(wrapper.find('[data-testid="setting-sidebar"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="chat-sidebar"]').exists()).toBe(false)
    const settingScreen = () => vi.waitFor(() => wrapper.get('[data-screen="setting"]'), { timeout: 10000 })
    expect((await settingScreen()).attributes('data-tab')).toBe('api')
    await router.push('/setting/xyz')
    await flush()
    expect((await settingScreen()).attributes('data-tab')).toBe('api')
    await router.push('/setting/guide')
    await flush()
    expect((await settingScreen()).attributes('data-tab')).toBe('guide')
    expect((await settingScreen()).text()).toBe('')
  })

  it('remembers the last chat route and Back returns to it', async () => {
    const { router, wrapper, core } = await mountApp('/chat/abc')
    await router.push('/prompts')
    await flush()
    expect(useChatStore().lastChatRoutePath).toBe('/chat/abc')
    expect(core.kv.get('ui/lastChatRoutePath')).toBe('/chat/abc')
    await router.push('/setting/model')
    await flush()
    await wrapper.get('[data-testid="setting-back"]').trigger('click')
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/chat/abc')
  })

  it('keeps the theme status in step and says removeLoading once mounted', async () => {
    const posted = vi.spyOn(window, 'postMessage')
    await mountApp('/', { 'zentrova:settings:state': JSON.stringify({ theme: 'dark' }) })
    expect(posted).toHaveBeenCalledWith({ payload: 'removeLoading' }, '*')
    expect(useEnvironmentStore().themeStatus).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })

  it('the root shortcut opens the new chat even from a text field', async () => {
    const { router } = await mountApp('/chat/abc')
    const input = document.createElement('textarea')
    document.body.appendChild(input)
    const ev = new KeyboardEvent('keydown', { code: 'KeyN', key: 'n', ctrlKey: true, bubbles: true, cancelable: true })
    input.dispatchEvent(ev)
    await flush()
    expect(ev.defaultPrevented).toBe(true)
    expect(router.currentRoute.value.name).toBe('Layout')
    input.remove()
  })

  it('the chat-page shortcut leaves the composer alone', async () => {
    const { router } = await mountApp('/chat/abc')
    const box = document.createElement('div')
    box.setAttribute('data-composer', '')
    const button = document.createElement('button')
    box.appendChild(button)
    document.body.appendChild(box)
    // n on another physical key (not KeyN), so only the chat-page handler could act.
    button.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyB', key: 'n', ctrlKey: true, bubbles: true }))
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/chat/abc')
    document.body.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyB', key: 'n', ctrlKey: true, bubbles: true }))
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/')
    box.remove()
  })
})
