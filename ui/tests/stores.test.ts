import { describe, expect, it, vi } from 'vitest'
import { kv } from '../src/lib/kv'
import { useChatStore } from '../src/stores/chat'
import { useEnvironmentStore } from '../src/stores/environment'
import { flush, otherWindow, setupCore } from './helpers'

describe('layout store', () => {
  it('writes its defaults on first start', async () => {
    const { core } = await setupCore()
    const layout = useChatStore()
    expect(layout.sidebarWidth).toBe(288)
    expect(layout.isSidebarCollapsed).toBe(false)
    expect(layout.lastChatRoutePath).toBe('/')
    await flush()
    expect(core.kv.get('config/sidebarWidth')).toBe('288')
    expect(core.kv.get('ui/lastChatRoutePath')).toBe('/')
    expect(core.kv.get('config/isSidebarCollapsed')).toBe('false')
  })

  it('reads stored values and ignores unreadable ones', async () => {
    await setupCore({ 'config/sidebarWidth': '333', 'config/isSidebarCollapsed': 'yes', 'ui/lastChatRoutePath': '/chat/abc' })
    const layout = useChatStore()
    expect(layout.sidebarWidth).toBe(333)
    expect(layout.isSidebarCollapsed).toBe(false)
    expect(layout.lastChatRoutePath).toBe('/chat/abc')
  })

  it('persists changes and follows another window', async () => {
    const { core } = await setupCore()
    const layout = useChatStore()
    layout.setSidebarWidth(300)
    layout.setLastChatRoutePath('/chat/x')
    await flush()
    expect(core.kv.get('config/sidebarWidth')).toBe('300')
    expect(core.kv.get('ui/lastChatRoutePath')).toBe('/chat/x')
    await otherWindow(core).call('kv.set', { key: 'config/isSidebarCollapsed', value: 'true' })
    await flush()
    expect(layout.isSidebarCollapsed).toBe(true)
  })

  it('toggles the side panel by context type', async () => {
    await setupCore()
    const layout = useChatStore()
    const tool = { type: 'toolDetails' as const, message: { id: 'm1' } }
    layout.openRightPanel(tool)
    expect(layout.isRightPanelOpen).toBe(true)
    // From tool details, the header's toggle switches to the configuration view...
    layout.toggleRightPanel()
    expect(layout.isRightPanelOpen).toBe(true)
    expect(layout.rightPanelContext.type).toBe('config')
    // ...and a second toggle closes it; the context stays.
    layout.toggleRightPanel()
    expect(layout.isRightPanelOpen).toBe(false)
    expect(layout.rightPanelContext.type).toBe('config')
    layout.setRightPanelOpen(true)
    expect(layout.isRightPanelOpen).toBe(true)
    layout.closeRightPanel()
    expect(layout.isRightPanelOpen).toBe(false)
  })

  it('keeps the busy set, and an unknown id leaves it untouched', async () => {
    const { core } = await setupCore()
    const layout = useChatStore()
    layout.setChatBusy('a', true)
    expect(layout.isChatBusy('a')).toBe(true)
    const before = layout.chatBusyStates
    layout.setChatBusy('never', false)
    layout.setChatBusy('a', true)
    expect(layout.chatBusyStates).toBe(before)
    core.broadcast('chat.busyChanged', { chatIds: ['b', 'c'] })
    await flush()
    expect([...layout.chatBusyStates]).toEqual(['b', 'c'])
    expect(layout.isChatBusy('a')).toBe(false)
  })

  it('drops stale busy marks after a reconnect and takes the core\'s fresh ones', async () => {
    const { core, transport } = await setupCore()
    const layout = useChatStore()
    core.broadcast('chat.busyChanged', { chatIds: ['a'] })
    await flush()
    transport.drop()
    transport.reopen()
    await flush()
    expect(layout.chatBusyStates.size).toBe(0)
    core.broadcast('chat.busyChanged', { chatIds: ['b'] })
    await flush()
    expect([...layout.chatBusyStates]).toEqual(['b'])
  })

  it('resets persisted values when the store is cleared', async () => {
    const { core } = await setupCore({ 'config/sidebarWidth': '400' })
    const layout = useChatStore()
    await otherWindow(core).call('kv.clear')
    await flush()
    expect(layout.sidebarWidth).toBe(288)
  })

  it('scrollTo calls whatever the message list installed', async () => {
    await setupCore()
    const layout = useChatStore()
    layout.scrollTo('bottom')
    const calls: unknown[] = []
    layout.setScrollHandler((target, onlyIfAtBottom) => calls.push([target, onlyIfAtBottom]))
    layout.scrollTo('bottom', true)
    expect(calls).toEqual([['bottom', true]])
  })
})

describe('environment store', () => {
  it('persists its switches with their defaults', async () => {
    const { core } = await setupCore()
    const env = useEnvironmentStore()
    expect(env.themeStatus).toBe('dark')
    expect(env.showSomeShortCuts).toBe(false)
    expect(env.isElectronEnv).toBe(false)
    expect(env.isFullscreen).toBe(false)
    env.setFullscreen(true)
    expect(env.isFullscreen).toBe(false)
    env.setThemeStatus('light')
    await flush()
    expect(core.kv.get('theme-status')).toBe('light')
    expect(core.kv.get('ui/showSomeShortCuts')).toBe('false')
    expect(kv.get('update/available')).toBe('false')
  })
})

describe('full-screen tracking', () => {
  function inDesktopWindow() {
    vi.stubGlobal('webkit', { messageHandlers: { zentrova: { postMessage() {} } } })
  }

  it('reads the host window state and follows its changes', async () => {
    const { core } = await setupCore()
    core.handlers.set('host.window.getState', () => ({ success: true, fullscreen: true, maximized: false }))
    inDesktopWindow()
    try {
      const env = useEnvironmentStore()
      expect(env.isElectronEnv).toBe(true)
      await flush()
      expect(env.isFullscreen).toBe(true)
      core.broadcast('host.window.changed', { fullscreen: false, maximized: true })
      await flush()
      expect(env.isFullscreen).toBe(false)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('logs a warning when the state cannot be read and stays windowed', async () => {
    const { core } = await setupCore()
    core.handlers.set('host.window.getState', () => ({ success: false, error: 'no window' }))
    inDesktopWindow()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    try {
      const env = useEnvironmentStore()
      await flush()
      expect(env.isFullscreen).toBe(false)
      expect(warn.mock.calls[0][0]).toMatch(/^Failed to get fullscreen state: no window/)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('never asks a browser tab', async () => {
    const { core } = await setupCore()
    useEnvironmentStore()
    await flush()
    expect(core.calls.some((c) => c.method === 'host.window.getState')).toBe(false)
  })
})

