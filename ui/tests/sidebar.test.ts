import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, effectScope, nextTick } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { applyChatListChange, type ChatSummary } from '../src/api/chats'
import ChatList from '../src/components/ChatList.vue'
import { chatToMarkdown, exportFileName } from '../src/components/sidebar/exportChat'
import { groupChats, timeCategory } from '../src/components/sidebar/grouping'
import { decideRename } from '../src/components/sidebar/useChatItemActions'
import { useChatSearch } from '../src/components/sidebar/useChatSearch'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { useChatsStore } from '../src/stores/chats'
import { flush, setupCore } from './helpers'

const HOUR = 3600_000
// A fixed local "now": 15:00 on a Wednesday.
const NOW = new Date(2026, 11, 16, 15, 0, 0).getTime()
const MIDNIGHT = new Date(2026, 11, 16, 0, 0, 0).getTime()

function chat(id: string, fields: Partial<ChatSummary> = {}): ChatSummary {
  return { id, short: id, time: NOW - HOUR, ...fields }
}

describe('sidebar grouping', () => {
  it.each([
    [MIDNIGHT, 'today'],
    [MIDNIGHT - 1, 'yesterday'],
    [new Date(2026, 11, 15, 0, 0, 0).getTime(), 'yesterday'],
    [new Date(2026, 11, 14, 23, 59).getTime(), 'within7Days'],
    [new Date(2026, 11, 9, 0, 0).getTime(), 'within7Days'],
    [new Date(2026, 11, 8, 23, 59).getTime(), 'earlier'],
  ])('puts activity time %s under %s', (time, category) => {
    expect(timeCategory(time, NOW)).toBe(category)
  })

  it('gives a headless pinned group, then day runs, newest first', () => {
    const chats = [
      chat('old', { time: NOW - 10 * 24 * HOUR }),
      chat('pinOld', { time: NOW - 40 * 24 * HOUR, pinned: true }),
      chat('yest', { time: MIDNIGHT - 2 * HOUR }),
      chat('midnight', { time: MIDNIGHT - 5 * 24 * HOUR, lastMsgTime: MIDNIGHT }),
      chat('pinNew', { time: NOW - HOUR, pinned: true }),
      chat('today', { time: NOW - 3 * HOUR }),
    ]
    const groups = groupChats({ chats, query: '', searchResults: [], isSearching: false, now: NOW })
    expect(groups.map((g) => [g.category, g.chats.map((c) => c.id)])).toEqual([
      ['', ['pinNew', 'pinOld']],
      ['today', ['today', 'midnight']],
      ['yesterday', ['yest']],
      ['earlier', ['old']],
    ])
  })

  it('leaves out the pinned group when nothing is pinned and has no groups for no chats', () => {
    expect(groupChats({ chats: [], query: '', searchResults: [], isSearching: false, now: NOW })).toEqual([])
    const groups = groupChats({ chats: [chat('a')], query: '', searchResults: [], isSearching: false, now: NOW })
    expect(groups).toEqual([{ category: 'today', chats: [chat('a')] }])
  })

  it('with a query shows one flat group: the results, or every chat while the first search runs', () => {
    const all = [chat('a', { pinned: true, time: NOW - 5 * HOUR }), chat('b', { time: NOW - HOUR })]
    const typing = groupChats({ chats: all, query: 'x', searchResults: [], isSearching: true, now: NOW })
    expect(typing).toEqual([{ category: '', chats: [all[1], all[0]] }])
    const found = groupChats({ chats: all, query: 'x', searchResults: [all[0]], isSearching: true, now: NOW })
    expect(found).toEqual([{ category: '', chats: [all[0]] }])
    expect(groupChats({ chats: all, query: 'x', searchResults: [], isSearching: false, now: NOW })).toEqual([])
  })
})

describe('live chat list changes', () => {
  const a = chat('a', { lastMsgTime: 300 })
  const b = chat('b', { lastMsgTime: 200 })
  const c = chat('c', { lastMsgTime: 100 })

  it.each<[string, ChatSummary[], Parameters<typeof applyChatListChange>[1], string[]]>([
    ['a whole list replaces', [a], { chats: [b, c] }, ['b', 'c']],
    ['a reset with rows replaces', [a], { reset: true, rows: [c] }, ['c']],
    ['removed ids go', [a, b, c], { removed: ['b'] }, ['a', 'c']],
    ['indexed rows land at their index', [a, c], { upserted: [{ index: 1, row: b }] }, ['a', 'b', 'c']],
    ['a moved row leaves its old place', [a, b, c], { updated: [{ index: 0, chat: { ...c, lastMsgTime: 400 } }] }, ['c', 'a', 'b']],
    ['rows without index are sorted by activity', [a, c], { added: [b] }, ['a', 'b', 'c']],
  ])('%s', (_name, before, change, ids) => {
    const copy = before.slice()
    expect(applyChatListChange(before, change).map((x) => x.id)).toEqual(ids)
    expect(before).toEqual(copy)
  })
})

describe('chat search', () => {
  afterEach(() => vi.useRealTimers())

  it('searches once, 300 ms after the last keystroke, and shows stats only after it finishes', async () => {
    const { core } = await setupCore()
    const x = core.chatData.addChat({ short: 'Kyoto trip' })
    core.chatData.addChat({ short: 'Rust' })
    vi.useFakeTimers()
    const scope = effectScope()
    const s = scope.run(() => useChatSearch())!
    s.searchQuery.value = 'k'
    vi.advanceTimersByTime(200)
    s.searchQuery.value = 'ky'
    vi.advanceTimersByTime(299)
    expect(core.calls.filter((c) => c.method === 'chats.search')).toHaveLength(0)
    expect(s.isSearching.value).toBe(true)
    expect(s.searchStats.value).toBeNull()
    vi.advanceTimersByTime(1)
    vi.useRealTimers()
    await flush()
    const calls = core.calls.filter((c) => c.method === 'chats.search')
    expect(calls).toEqual([{ method: 'chats.search', params: { query: 'ky', limit: 50 } }])
    expect(s.searchResults.value.map((c) => c.id)).toEqual([x.id])
    expect(s.isSearching.value).toBe(false)
    expect(s.searchStats.value).toEqual({ searchTime: 1.25 })
    s.searchQuery.value = '   '
    expect(s.searchResults.value).toEqual([])
    expect(s.searchStats.value).toBeNull()
    expect(s.isSearching.value).toBe(false)
    scope.stop()
  })

  it('keeps only the newest answer when searches overlap, and a failure clears', async () => {
    const { core } = await setupCore()
    core.chatData.addChat({ short: 'alpha' })
    const beta = core.chatData.addChat({ short: 'beta' })
    const original = core.handlers.get('chats.search')!
    const slow: ((v: unknown) => void)[] = []
    // The first search answers late, after the second.
    core.handlers.set('chats.search', (p) => (p.query === 'alpha' ? new Promise((r) => slow.push(() => r(original(p)))) : original(p)))
    const origHandle = core.handle.bind(core)
    core.handle = (t, text) => {
      const req = JSON.parse(text)
      const out = core.handlers.get(req.method)?.(req.params ?? {})
      if (out instanceof Promise) void out.then((result) => t.deliver(JSON.stringify({ jsonrpc: '2.0', id: req.id, result })))
      else origHandle(t, text)
    }
    vi.useFakeTimers()
    const scope = effectScope()
    const s = scope.run(() => useChatSearch())!
    s.searchQuery.value = 'alpha'
    vi.advanceTimersByTime(300)
    s.searchQuery.value = 'beta'
    vi.advanceTimersByTime(300)
    vi.useRealTimers()
    await flush()
    expect(s.searchResults.value.map((c) => c.id)).toEqual([beta.id])
    slow.forEach((f) => f(undefined))
    await flush()
    expect(s.searchResults.value.map((c) => c.id)).toEqual([beta.id])

    core.chatData.failures.set('chats.search', 'boom')
    s.searchQuery.value = 'gamma'
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(s.searchResults.value).toEqual([])
    expect(s.searchStats.value).toBeNull()
    expect(s.isSearching.value).toBe(false)
    scope.stop()
  })
})

describe('rename rules', () => {
  const item = { id: 'c1', short: 'Trip' }
  it.each([
    ['   ', item, { kind: 'empty' }],
    ['Trip', null, { kind: 'noChat' }],
    [' Trip ', item, { kind: 'unchanged' }],
    ['  Kyoto  ', item, { kind: 'rename', id: 'c1', title: 'Kyoto' }],
  ] as const)('%j for %j gives %j', (input, target, expected) => {
    expect(decideRename(input, target)).toEqual({ ...expected })
  })
})

describe('per-chat Markdown export', () => {
  it('writes the header, separators between messages and the image placeholder', () => {
    initLocale('en-US')
    const md = chatToMarkdown({ short: 'Trip', time: NOW }, [
      { role: 'user', content: ['Look', { type: 'image', imageId: 1 }] },
      { role: 'assistant', content: 'Nice' },
      { role: 'tool', content: { type: 'image', imageId: 2 } },
    ])
    const lines = md.split('\n')
    expect(lines[0]).toBe('# Trip')
    expect(lines[2]).toMatch(/^\*\*Created:\*\* /)
    expect(lines[3]).toBe('**Messages:** 3')
    expect(md.endsWith('## Tool\n\n[Image]\n\n')).toBe(true)
    expect(md).toContain('## User\n\nLook[Image]\n\n---\n\n## Assistant\n\nNice\n\n---\n\n## Tool')
  })

  it.each([
    ['Trip', 'Trip.md'],
    ['', 'Chat.md'],
    ['../../etc/passwd', '__.._etc_passwd.md'],
    ['a:b*c?', 'a_b_c_.md'],
  ])('offers %j as %j', (short, name) => {
    initLocale('en-US')
    expect(exportFileName({ short })).toBe(name)
  })
})

describe('chat sidebar', () => {
  let wrapper: VueWrapper | null = null
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
  })

  async function mountSidebar(path = '/') {
    const harness = await setupCore()
    initLocale('en-US')
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    await router.isReady()
    return { ...harness, router, mountIt: async () => {
      wrapper = mount(defineComponent({ components: { ChatList }, template: '<ChatList />' }), {
        attachTo: document.body,
        global: { plugins: [getActivePinia()!, router, i18nPlugin] },
      })
      await flush()
      return wrapper
    } }
  }

  it('shows "No chats", then follows the core live, including pins', async () => {
    const { core, mountIt } = await mountSidebar()
    const w = await mountIt()
    expect(w.get('[data-testid="no-chats"]').text()).toBe('No chats')
    const a = core.chatData.addChat({ short: 'First' })
    const b = core.chatData.addChat({ short: 'Second', time: Date.now() - 1000 })
    await flush()
    expect(w.findAll('.chat-item').map((x) => x.text())).toEqual(['First', 'Second'])
    expect(w.find('[data-category="today"] .heading').text()).toBe('Today')
    await core.handlers.get('chats.update')!({ id: b.id, changes: { pinned: true } })
    await flush()
    expect(w.findAll('.group').map((g) => g.attributes('data-category'))).toEqual(['', 'today'])
    expect(w.findAll('.chat-item').map((x) => x.text())).toEqual(['Second', 'First'])
    core.handlers.get('chats.delete')!({ id: a.id })
    await flush()
    expect(w.findAll('.chat-item').map((x) => x.text())).toEqual(['Second'])
  })

  it('marks the open chat and shows the search-empty text and the statistics line', async () => {
    const { core, router, mountIt } = await mountSidebar()
    const a = core.chatData.addChat({ short: 'Kyoto' })
    await router.push(`/chat/${a.id}`)
    const w = await mountIt()
    expect(w.get(`[data-chat-id="${a.id}"]`).classes()).toContain('active')
    await w.get('[data-testid="chat-search"]').setValue('kyo')
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(w.get('[data-testid="search-stats"]').text()).toBe('Found 1 result in 1.3ms')
    await w.get('[data-testid="chat-search"]').setValue('nothing')
    await nextTick()
    expect(w.find('[data-testid="search-stats"]').exists()).toBe(false)
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(w.get('[data-testid="search-empty"]').text()).toContain('No matching conversations found')
    expect(useChatsStore().chats).toHaveLength(1)
  })

  it('closes the list subscription when the sidebar goes away', async () => {
    const { core, mountIt } = await mountSidebar()
    const w = await mountIt()
    w.unmount()
    wrapper = null
    await flush()
    expect(core.calls.some((c) => c.method === 'chats.unsubscribe')).toBe(true)
  })
})

describe('chat list store', () => {
  it('applies delta notifications of its own subscription only, and shows a list error', async () => {
    const { core } = await setupCore()
    const a = core.chatData.addChat({ short: 'A', time: 100 })
    const scope = effectScope()
    const { useChatList } = await import('../src/stores/chats')
    const store = scope.run(() => useChatList())!
    expect(store.hasLoadedInitialData).toBe(false)
    await flush()
    expect(store.chats.map((c) => c.short)).toEqual(['A'])
    const sub = 1 // the fake numbers subscriptions from 1
    core.broadcast('chats.changed', { subscription: 999, reset: true, rows: [] })
    core.broadcast('chats.changed', { subscription: sub, removed: [], upserted: [{ index: 0, row: { id: 'b', short: 'B', time: 200 } }] })
    await flush()
    expect(store.chats.map((c) => c.short)).toEqual(['B', 'A'])
    core.broadcast('chats.changed', { subscription: sub, removed: [a.id], upserted: [] })
    await flush()
    expect(store.chats.map((c) => c.short)).toEqual(['B'])
    core.broadcast('chats.changed', { subscription: sub, error: '读取失败' })
    await flush()
    expect(store.error).toBe('读取失败')
    expect(store.chats).toEqual([])
    scope.stop()
    await flush()
    expect(core.calls.filter((c) => c.method === 'chats.unsubscribe').map((c) => c.params)).toEqual([{ subscription: sub }])
  })
})

describe('saving a chat as Markdown', () => {
  afterEach(() => vi.restoreAllMocks())

  it.each([
    ['desktop save', { success: true, path: '/home/u/Trip.md' }, true, false],
    ['desktop cancel', { success: false, cancelled: true }, false, false],
    ['browser tab', { success: false, download: true }, true, true],
    ['failed write falls back to a download', { success: false, error: 'path not allowed' }, true, true],
  ])('%s', async (_name, answer, result, downloads) => {
    const { core } = await setupCore()
    initLocale('en-US')
    const chat = core.chatData.addChat({ short: 'Trip' })
    core.chatData.addMessage(chat.id, 'user', 'Hi')
    core.handlers.set('host.saveFile', () => answer)
    const created = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:x')
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const clicks: string[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download)
    })
    vi.spyOn(console, 'info').mockImplementation(() => {})
    const { exportChat } = await import('../src/components/sidebar/exportChat')
    expect(await exportChat(core.chatData.summary(core.chatData.chats.get(chat.id)!) as ChatSummary)).toBe(result)
    const call = core.calls.find((c) => c.method === 'host.saveFile')!
    expect(call.params.suggestedName).toBe('Trip.md')
    expect(call.params.filters).toEqual([{ name: 'Markdown files', extensions: ['md'] }])
    expect(call.params.text).toContain('## User\n\nHi\n\n')
    expect(clicks).toEqual(downloads ? ['Trip.md'] : [])
    expect(created).toHaveBeenCalledTimes(downloads ? 1 : 0)
  })
})

describe('chat list after a reconnect', () => {
  it('subscribes again and takes the fresh whole list', async () => {
    const { core, transport } = await setupCore()
    core.chatData.addChat({ short: 'A' })
    const scope = effectScope()
    const { useChatList } = await import('../src/stores/chats')
    const store = scope.run(() => useChatList())!
    await flush()
    transport.drop()
    core.chatData.addChat({ short: 'B', time: Date.now() + 1000 })
    transport.reopen()
    await flush()
    expect(core.calls.filter((c) => c.method === 'chats.subscribe')).toHaveLength(2)
    expect(store.chats.map((c) => c.short)).toEqual(['B', 'A'])
    scope.stop()
  })
})
