import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { ensureWindowWidth, useSidebarToggle, type WindowOps } from '../src/components/chat/useSidebarToggle'
import { i18nPlugin, initLocale } from '../src/i18n'
import ChatPage from '../src/pages/ChatPage.vue'
import { createAppRouter } from '../src/router'
import { useChatStore } from '../src/stores/chat'
import { useSettingsStore } from '../src/stores/settings'
import { setLogSink, consoleSink } from '../src/lib/logger'
import { flush, setupCore } from './helpers'

let wrapper: VueWrapper | null = null

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  setLogSink(consoleSink)
})

async function mountPage(path: string, prepare?: (h: Awaited<ReturnType<typeof setupCore>>) => void) {
  const harness = await setupCore()
  initLocale('en-US')
  prepare?.(harness)
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  wrapper = mount(ChatPage, {
    attachTo: document.body,
    global: { plugins: [getActivePinia()!, router, i18nPlugin], stubs: { Composer: true } },
  })
  await flush(20)
  return { ...harness, router, wrapper }
}

describe('chat page', () => {
  it('shows the greeting and "New Chat" on the new-chat screen', async () => {
    const { wrapper } = await mountPage('/')
    expect(wrapper.find('[data-screen="new-chat"]').text()).toContain('How can I help you?')
    expect(wrapper.get('[data-testid="header-title"]').text()).toBe('New Chat')
  })

  it('shows the greeting, not an empty list, for a conversation without messages, and no blank title', async () => {
    let id = ''
    const { wrapper } = await mountPage('/', (h) => {
      id = h.core.chatData.addChat({ short: '   ' }).id
    })
    await wrapper.vm.$router.push(`/chat/${id}`)
    await flush(20)
    expect(wrapper.find('[data-screen="new-chat"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="msg-viewport"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="header-title"]').text()).toBe('')
  })

  it('shows the message list and the conversation title once messages have loaded', async () => {
    let id = ''
    const { wrapper } = await mountPage('/', (h) => {
      id = h.core.chatData.addChat({ short: 'Kyoto trip' }).id
      h.core.messageFeed.add({ chatId: id, role: 'user', content: 'Plan three days', timestamp: 1 })
    })
    await wrapper.vm.$router.push(`/chat/${id}`)
    // The conversation screen loads on first use.
    await vi.waitFor(() => expect(wrapper.find('[data-testid="msg-viewport"]').text()).toContain('Plan three days'), { timeout: 20000 })
    expect(wrapper.get('[data-testid="header-title"]').text()).toBe('Kyoto trip')
  })

  it('leaves the choice of the first model to the core', async () => {
    // The core makes the first added model current (also at start-up); a second rule here
    // could only disagree with it.
    const { core } = await mountPage('/', (h) => {
      h.core.handlers.set('providers.list', () => ({
        providers: [{ key: 'deepseek', isActive: true, selectedModels: ['deepseek-chat'] }],
      }))
    })
    await flush()
    expect(useSettingsStore().currentModel).toBe('')
    expect(core.calls.filter((c) => c.method === 'settings.set' && c.params?.key === 'currentModel')).toEqual([])
  })

  it('closes the side panel on the memory page and drops its room', async () => {
    const { wrapper, router } = await mountPage('/')
    const layout = useChatStore()
    layout.openRightPanel({ type: 'config' })
    await flush()
    expect(wrapper.get('[data-testid="chat-area"]').classes()).toContain('panel-open')
    await router.push('/memory')
    await flush()
    expect(layout.isRightPanelOpen).toBe(false)
    expect(wrapper.find('[data-testid="chat-area"]').exists()).toBe(false)
  })

  it('toggles the configuration view of the side panel from the header', async () => {
    const { wrapper } = await mountPage('/')
    const layout = useChatStore()
    await wrapper.get('[data-testid="toggle-side-panel"]').trigger('click')
    expect(layout.isRightPanelOpen).toBe(true)
    expect(layout.rightPanelContext.type).toBe('config')
    await wrapper.get('[data-testid="toggle-side-panel"]').trigger('click')
    expect(layout.isRightPanelOpen).toBe(false)
  })
})

describe('sidebar toggle', () => {
  function ops(state: Record<string, unknown> | Error, inDesktop = true) {
    const setSize = vi.fn(async () => ({ success: true }))
    const o: WindowOps = {
      inDesktop: () => inDesktop,
      getState: vi.fn(async () => {
        if (state instanceof Error) throw state
        return { success: true, ...state }
      }),
      setSize,
      wait: async () => {},
    }
    return { o, setSize }
  }

  it.each([
    ['a 700 px window is widened to 768', { width: 700, height: 600.4 }, true, [[768, 600]]],
    ['a 900 px window is left alone', { width: 900, height: 600 }, true, []],
    ['a window without a size is left alone', {}, true, []],
    ['a browser tab is left alone', { width: 500, height: 500 }, false, []],
  ])('%s', async (_n, state, desktop, calls) => {
    const { o, setSize } = ops(state, desktop as boolean)
    await ensureWindowWidth(o)
    expect(setSize.mock.calls).toEqual(calls)
  })

  it('expands the sidebar even when the window check fails', async () => {
    await setupCore()
    const logs: string[] = []
    setLogSink((_l, m) => logs.push(m))
    const layout = useChatStore()
    layout.isSidebarCollapsed = true
    const { o } = ops(new Error('gone'))
    await useSidebarToggle(o).toggle()
    expect(layout.isSidebarCollapsed).toBe(false)
    expect(logs.some((m) => m.startsWith('窗口大小调整失败:'))).toBe(true)
    await useSidebarToggle(o).toggle()
    expect(layout.isSidebarCollapsed).toBe(true)
  })
})
