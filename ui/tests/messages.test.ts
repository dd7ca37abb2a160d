import { describe, expect, it, vi } from 'vitest'
import { toast } from 'vue-sonner'
import { applyMessageListChange, subscribeMessages, type ChatMessage, type MessageListChange } from '../src/api/messages'
import { initLocale } from '../src/i18n'
import { useChatStore } from '../src/stores/chat'
import { buildTurns, coveredTurns, useMessagesStore, type MessageTurn } from '../src/stores/messages'
import { flush, setupCore } from './helpers'

function msg(id: string, fields: Partial<ChatMessage> = {}): ChatMessage {
  return { id, chatId: 'c', role: 'user', content: id, status: 'completed', timestamp: 0, ...fields }
}

const ids = (list: readonly ChatMessage[]) => list.map((m) => m.id)

describe('applying live-list changes', () => {
  const a = msg('a')
  const b = msg('b')
  const c = msg('c')
  const base = [a, b, c]
  const cases: { name: string; change: MessageListChange; expected: string[] }[] = [
    { name: 'whole list', change: { messages: [c, a] }, expected: ['c', 'a'] },
    { name: 'reset with rows', change: { reset: true, rows: [b] }, expected: ['b'] },
    { name: 'reset without rows empties', change: { reset: true }, expected: [] },
    { name: 'append', change: { upserted: [{ index: 3, row: msg('d') }] }, expected: ['a', 'b', 'c', 'd'] },
    { name: 'insert in the middle', change: { upserted: [{ index: 1, row: msg('x') }] }, expected: ['a', 'x', 'b', 'c'] },
    { name: 'remove by id and by record', change: { removed: ['a', { id: 'c' }] }, expected: ['b'] },
    { name: 'move by upsert', change: { upserted: [{ index: 0, row: msg('c') }] }, expected: ['c', 'a', 'b'] },
    {
      name: 'remove and insert together',
      change: { removed: ['b'], upserted: [{ index: 2, row: msg('e') }, { index: 0, row: msg('f') }] },
      expected: ['f', 'a', 'e', 'c'],
    },
    { name: 'index past the end appends', change: { upserted: [{ index: 99, row: msg('z') }] }, expected: ['a', 'b', 'c', 'z'] },
    { name: 'unknown removal is harmless', change: { removed: ['nope'] }, expected: ['a', 'b', 'c'] },
  ]
  it.each(cases)('$name', ({ change, expected }) => {
    const before = base.slice()
    const next = applyMessageListChange(before, change)
    expect(ids(next)).toEqual(expected)
    expect(ids(before)).toEqual(['a', 'b', 'c'])
  })

  it.each([
    { name: 'text added to the end', appended: [{ id: 'b', field: 'content', text: '+1' }], b: { content: 'b+1' } },
    {
      name: 'pieces of one change in order, reasoning started',
      appended: [
        { id: 'b', field: 'content', text: '+1' },
        { id: 'b', field: 'thinkContent', text: 'hm' },
        { id: 'b', field: 'content', text: '+2' },
      ],
      b: { content: 'b+1+2', thinkContent: 'hm' },
    },
    {
      name: 'other fields and unknown rows are left alone',
      appended: [
        { id: 'b', field: 'role', text: 'x' },
        { id: 'b', field: '__proto__', text: 'x' },
        { id: 'nope', field: 'content', text: 'x' },
      ],
      b: { content: 'b', role: 'user' },
    },
  ])('appended: $name', ({ appended, b: fields }) => {
    const next = applyMessageListChange(base, { removed: [], upserted: [], appended })
    expect(next).not.toBe(base)
    expect(next[0]).toBe(a)
    expect(next[2]).toBe(c)
    expect(next[1]).toMatchObject(fields)
    expect(b.content).toBe('b')
    expect(Object.getPrototypeOf(next[1])).toBe(Object.prototype)
  })

  it('applies text appended to a row upserted in the same change', () => {
    const next = applyMessageListChange(base, { upserted: [{ index: 3, row: msg('d', { content: 'D' }) }], appended: [{ id: 'd', field: 'content', text: '!' }] })
    expect(next[3].content).toBe('D!')
  })

  it('replaces a streamed row in place and keeps every other row as it was', () => {
    const grown = msg('b', { content: 'bb', status: 'generating' })
    const next = applyMessageListChange(base, { upserted: [{ index: 1, row: grown }] })
    expect(next).not.toBe(base)
    expect(next[0]).toBe(a)
    expect(next[1]).toBe(grown)
    expect(next[2]).toBe(c)
  })
})

describe('message subscription', () => {
  it('delivers the list, follows changes, and stops on cancel', async () => {
    const { core } = await setupCore()
    const chat = core.chatData.addChat({ short: 'x' })
    core.messageFeed.add({ chatId: chat.id, role: 'user', content: 'hi', timestamp: 1 })
    const seen: string[][] = []
    const sub = await subscribeMessages(chat.id, { next: (list) => seen.push(ids(list)), error: () => {} })
    expect(seen).toHaveLength(1)
    const answer = core.messageFeed.add({ chatId: chat.id, role: 'assistant', content: '', timestamp: 2, status: 'waiting' })
    core.messageFeed.push()
    await flush()
    expect(seen.at(-1)).toHaveLength(2)
    core.messageFeed.update(answer.id, { content: 'Hello', status: 'completed' })
    await flush()
    expect(seen).toHaveLength(3)
    sub.cancel()
    await flush()
    expect(core.calls.some((c) => c.method === 'messages.unsubscribe')).toBe(true)
    core.messageFeed.add({ chatId: chat.id, role: 'user', content: 'again', timestamp: 3 })
    core.messageFeed.push()
    await flush()
    expect(seen).toHaveLength(3)
  })

  it('ignores changes meant for another subscription', async () => {
    const { core } = await setupCore()
    const chat = core.chatData.addChat({ short: 'x' })
    const seen: number[] = []
    await subscribeMessages(chat.id, { next: (list) => seen.push(list.length), error: () => {} })
    core.broadcast('messages.changed', { subscription: 999, upserted: [{ index: 0, row: msg('stray') }] })
    await flush()
    expect(seen).toEqual([0])
  })
})

describe('messages store', () => {
  it('shows an empty, loaded list for the new-chat id at once', async () => {
    await setupCore()
    const store = useMessagesStore()
    store.setChatId('0')
    expect(store.messages).toEqual([])
    expect(store.isLoading).toBe(false)
    expect(store.hasLoadedInitialData).toBe(true)
  })

  it('switching conversations shows loading and an empty list until the first delivery', async () => {
    const { core } = await setupCore()
    const a = core.chatData.addChat({ short: 'a' })
    const b = core.chatData.addChat({ short: 'b' })
    core.messageFeed.add({ chatId: a.id, role: 'user', content: 'in a', timestamp: 1 })
    core.messageFeed.add({ chatId: b.id, role: 'user', content: 'in b', timestamp: 1 })
    const store = useMessagesStore()
    store.setChatId(a.id)
    expect(store.isLoading).toBe(false)
    await flush()
    expect(store.messages.map((m) => m.content)).toEqual(['in a'])
    expect(store.loadCount).toBe(1)
    store.setChatId(b.id)
    expect(store.isLoading).toBe(true)
    expect(store.messages).toEqual([])
    expect(store.hasLoadedInitialData).toBe(false)
    await flush()
    expect(store.isLoading).toBe(false)
    expect(store.messages.map((m) => m.content)).toEqual(['in b'])
    expect(store.loadCount).toBe(2)
  })

  it('reports a failed subscription as an empty, loaded list with the error', async () => {
    const { core } = await setupCore()
    core.handlers.set('messages.subscribe', () => ({ success: false, error: 'db closed' }))
    const store = useMessagesStore()
    store.setChatId('abc')
    await flush()
    expect(store.error).toBe('db closed')
    expect(store.hasLoadedInitialData).toBe(true)
    expect(store.messages).toEqual([])
  })

  it('shows the grouping the core pushes with the rows, and replaces it from where a change says', async () => {
    const { core } = await setupCore()
    const chat = core.chatData.addChat({ short: 'x' })
    let subscription = 0
    core.handlers.set('messages.subscribe', () => ({ success: true, subscription: (subscription = 7) }))
    const store = useMessagesStore()
    store.setChatId(chat.id)
    await flush()
    const row = (id: string, role: string, extra: Partial<ChatMessage> = {}) => msg(id, { role, ...extra })
    const push = (change: MessageListChange) => core.broadcast('messages.changed', { subscription, ...change })
    const shape = () => store.turns.map((t) => ({ user: t.userMessage?.id, steps: t.steps.map((s) => s.id), final: t.finalAssistant?.content }))
    // The whole list with its grouping (the order of steps is the core's, not the rows').
    push({
      reset: true,
      rows: [row('u1', 'user'), row('a1', 'assistant', { thinkContent: 'hm' }), row('t1', 'tool'), row('a2', 'assistant'), row('u2', 'user')],
      turns: [
        { id: 'u1', userMessageId: 'u1', stepIds: ['t1', 'a1'], messageIds: ['u1', 'a1', 't1', 'a2'], finalAssistantId: 'a2' },
        { id: 'u2', userMessageId: 'u2', stepIds: [], messageIds: ['u2'] },
      ],
    })
    await vi.waitFor(() => expect(shape()).toEqual([
      { user: 'u1', steps: ['t1', 'a1'], final: 'a2' },
      { user: 'u2', steps: [], final: undefined },
    ]))
    const firstTurn = store.turns[0]
    // An answer arrives: the turns from the second on are replaced, the first stays as it was.
    push({ removed: [], upserted: [{ index: 5, row: row('a3', 'assistant', { content: '' }) }], turns: [{ id: 'u2', userMessageId: 'u2', stepIds: [], messageIds: ['u2', 'a3'], finalAssistantId: 'a3' }], turnsFrom: 1 })
    await vi.waitFor(() => expect(shape()[1]).toEqual({ user: 'u2', steps: [], final: '' }))
    expect(store.turns[0]).toBe(firstTurn)
    // Streamed text comes without a grouping: the turns stay, the answer grows.
    push({ removed: [], upserted: [], appended: [{ id: 'a3', field: 'content', text: 'Hello' }] })
    await vi.waitFor(() => expect(shape()[1].final).toBe('Hello'))
    expect(store.turns).toHaveLength(2)
    // A whole list without a grouping shows each message on its own.
    push({ reset: true, rows: [row('u9', 'user'), row('a9', 'assistant')] })
    await vi.waitFor(() => expect(store.turns.map((t) => t.id)).toEqual(['u9', 'a9']))
  })

  it('shows messages the grouping does not cover yet on their own', () => {
    const list = [msg('u1'), msg('a1', { role: 'assistant' }), msg('u2')]
    const turns = coveredTurns([{ id: 'u1', userMessage: 'u1', steps: [], finalAssistant: 'a1' }], list)
    expect(turns.map((t) => t.id)).toEqual(['u1', 'u2'])
    expect(coveredTurns(null, list).map((t) => t.id)).toEqual(['u1', 'a1', 'u2'])
  })

  it('hands out the same turn view while its messages are unchanged', () => {
    const u = msg('u')
    const a = msg('a', { role: 'assistant' })
    const u2 = msg('u2')
    const cache = new Map<string, MessageTurn>()
    const grouping = [
      { id: 'u', userMessage: 'u', steps: [], finalAssistant: 'a' },
      { id: 'u2', userMessage: 'u2', steps: [] },
    ]
    const first = buildTurns(grouping, new Map([u, a, u2].map((m) => [m.id, m])), cache)
    const a2 = { ...a, content: 'grown' }
    const second = buildTurns(grouping, new Map([u, a2, u2].map((m) => [m.id, m])), cache)
    expect(second[0]).not.toBe(first[0])
    expect(second[0].finalAssistant).toBe(a2)
    expect(second[1]).toBe(first[1])
  })
})

describe('message actions', () => {
  async function busyStore() {
    const harness = await setupCore()
    initLocale('en-US')
    const chat = harness.core.chatData.addChat({ short: 'x' })
    const store = useMessagesStore()
    store.setChatId(chat.id)
    await flush()
    return { ...harness, store, chat }
  }

  it.each([
    ['delete', (s: ReturnType<typeof useMessagesStore>) => s.deleteMessage('m1')],
    ['edit', (s: ReturnType<typeof useMessagesStore>) => s.editMessage('m1', 'new')],
    ['retry', (s: ReturnType<typeof useMessagesStore>) => s.retryMessage('m1')],
  ])('refuses %s while the conversation is busy', async (_name, action) => {
    const { core, store, chat } = await busyStore()
    useChatStore().setChatBusy(chat.id, true)
    const warning = vi.spyOn(toast, 'warning')
    const before = core.calls.length
    expect(await action(store)).toBe(false)
    expect(warning).toHaveBeenCalledWith('This chat is processing messages, please try again later')
    expect(core.calls.slice(before).filter((c) => ['chat.deleteMessage', 'chat.editMessage', 'chat.regenerate'].includes(c.method))).toEqual([])
  })

  it('shows the catalogue text when the core refuses a busy chat', async () => {
    const { core, store } = await busyStore()
    core.handlers.set('chat.deleteMessage', () => ({ success: false, error: '该会话正在处理消息，请稍后再试', errorKey: 'chat.processing' }))
    const error = vi.spyOn(toast, 'error')
    await store.deleteMessage('m')
    expect(error).toHaveBeenCalledWith('This chat is processing messages, please try again later')
  })

  it('deletes two messages one right after the other', async () => {
    // Each deletion is one step in the core; the page does not hold the second back.
    const { core, store, chat } = await busyStore()
    const m1 = core.messageFeed.add({ chatId: chat.id, role: 'user', content: 'a', timestamp: 1 })
    const m2 = core.messageFeed.add({ chatId: chat.id, role: 'user', content: 'b', timestamp: 2 })
    const error = vi.spyOn(toast, 'error')
    const first = store.deleteMessage(m1.id)
    expect(await store.deleteMessage(m2.id)).toBe(true)
    expect(await first).toBe(true)
    expect(error).not.toHaveBeenCalled()
    expect(core.calls.filter((c) => c.method === 'chat.deleteMessage').map((c) => c.params.messageId)).toEqual([m1.id, m2.id])
  })

  it('shows the catalogue text of a core failure code, else the core text, else the catalogue fallback', async () => {
    const { core, store } = await busyStore()
    const error = vi.spyOn(toast, 'error')
    core.handlers.set('chat.editMessage', () => ({ success: false, error: '消息内容不能为空', errorKey: 'errors.emptyMessage' }))
    expect(await store.editMessage('m', '  ')).toBe(false)
    expect(error).toHaveBeenLastCalledWith('The message cannot be empty')
    core.handlers.set('chat.editMessage', () => ({ success: false, error: 'disk I/O error' }))
    await store.editMessage('m', 'x')
    expect(error).toHaveBeenLastCalledWith('disk I/O error')
    core.handlers.set('chat.editMessage', () => ({ success: false, error: 'x', errorKey: 'no.such.key' }))
    await store.editMessage('m', 'x')
    expect(error).toHaveBeenLastCalledWith('x')
    core.handlers.set('chat.editMessage', () => ({ success: false }))
    await store.editMessage('m', 'x')
    expect(error).toHaveBeenLastCalledWith('Edit failed')
  })

  it('leaves one edit at a time to the core and shows its refusal in the interface language', async () => {
    const { core, store } = await busyStore()
    const error = vi.spyOn(toast, 'error')
    // The core holds the first edit and refuses the second while it runs.
    let finishFirst!: () => void
    const first = new Promise<{ success: boolean }>((resolve) => (finishFirst = () => resolve({ success: true })))
    let editing = false
    core.handlers.set('chat.editMessage', () => {
      if (editing) return { success: false, error: '正在编辑其他消息，请稍后再试', errorKey: 'errors.editBusy' }
      editing = true
      return first.then((r) => ((editing = false), r))
    })
    const pending = store.editMessage('m1', 'one')
    expect(await store.editMessage('m2', 'two')).toBe(false)
    expect(error).toHaveBeenLastCalledWith('Another message is being edited, please try again later')
    finishFirst()
    expect(await pending).toBe(true)
    expect(core.calls.filter((c) => c.method === 'chat.editMessage').map((c) => c.params.messageId)).toEqual(['m1', 'm2'])
    // Once the first is done, the next edit goes through.
    expect(await store.editMessage('m2', 'two')).toBe(true)
  })

  it('regenerates through the core and reports a failure', async () => {
    const { core, store, chat } = await busyStore()
    const error = vi.spyOn(toast, 'error')
    const lone = core.messageFeed.add({ chatId: chat.id, role: 'assistant', content: 'orphan', timestamp: 1 })
    expect(await store.retryMessage(lone.id)).toBe(false)
    expect(error).toHaveBeenCalledWith('未找到对应的用户消息')
    core.handlers.set('chat.regenerate', () => ({ success: false }))
    await store.retryMessage(lone.id)
    expect(error).toHaveBeenLastCalledWith('Retry failed')
  })
})
