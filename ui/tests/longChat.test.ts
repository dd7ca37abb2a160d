// Long conversations: the grouping is asked again only for the part a change can touch, and the
// rendered window of turns keeps its first message while turns arrive and the grouping lands.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import type { ChatMessage, TurnIds } from '../src/api/messages'
import MsgList from '../src/components/chat/MsgList.vue'
import { i18nPlugin, initLocale } from '../src/i18n'
import { unchangedTurns, useMessagesStore } from '../src/stores/messages'
import { fakeGroupTurns } from '../src/testing/fakeMessages'
import { flush, setupCore } from './helpers'

function m(id: string, role: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return { id, chatId: 'c', role, content: id, status: 'completed', timestamp: 0, ...extra }
}

/** Turns as the store keeps them (the fake core's grouping, in the store's shape). */
function group(list: readonly ChatMessage[]): TurnIds[] {
  return fakeGroupTurns(list).map((t) => ({ ...t, steps: [...t.steps], allMessages: [...(t.allMessages ?? [])] }))
}

const base = [m('u1', 'user'), m('a1', 'assistant'), m('u2', 'user'), m('a2', 'assistant'), m('u3', 'user'), m('a3', 'assistant')]

describe('grouping only what a change can touch', () => {
  it.each<[string, ChatMessage[], ChatMessage[], boolean]>([
    ['a sent message and its answer', base, [...base, m('u4', 'user'), m('a4', 'assistant', { status: 'waiting' })], true],
    ['reasoning arriving in the last answer', base, [...base.slice(0, 5), m('a3', 'assistant', { thinkContent: 'hm' })], true],
    ['a tool step and a second segment', base, [...base, m('t3', 'tool', { toolInvocation: { toolCallId: 'x', toolName: 'y' } }), m('a3b', 'assistant')], true],
    ['a message deleted in the middle', base, [...base.slice(0, 3), ...base.slice(4)], true],
    ['a change in the first turn', base, [m('u1', 'user'), m('a1', 'assistant', { thinkContent: 'x' }), ...base.slice(2)], false],
    ['a conversation that starts with an answer', [m('a0', 'assistant'), ...base], [m('a0', 'assistant'), ...base, m('u4', 'user')], true],
    ['everything replaced', base, [m('x1', 'user'), m('x2', 'assistant')], false],
  ])('%s', (_, before, after, partial) => {
    const { keep, from } = unchangedTurns(group(before), before, after)
    expect(from > 0).toBe(partial)
    // Kept turns plus the grouping of the rest are the grouping of the whole list.
    const merged = from > 0 ? [...keep, ...group(after.slice(from))] : group(after)
    expect(merged).toEqual(group(after))
  })

  it('asks the whole list without an earlier grouping', () => {
    expect(unchangedTurns(null, null, base)).toEqual({ keep: [], from: 0 })
    expect(unchangedTurns(group(base), [], base).from).toBe(0)
  })
})

const mounted: { unmount(): void }[] = []
const restoreLayout: (() => void)[] = []
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  for (const r of restoreLayout.splice(0)) r()
  document.body.innerHTML = ''
})

async function longChat(turns: number) {
  const harness = await setupCore()
  initLocale('en-US')
  const chat = harness.core.chatData.addChat({ short: 'long' })
  const f = harness.core.messageFeed
  for (let i = 0; i < turns; i++) {
    f.add({ chatId: chat.id, role: 'user', content: `q${i}`, timestamp: 2 * i + 1 })
    f.add({ chatId: chat.id, role: 'assistant', content: `answer ${i} `.repeat(40), timestamp: 2 * i + 2, status: 'completed' })
  }
  const asked: number[] = []
  const grouping = harness.core.handlers.get('chat.turns')!
  harness.core.handlers.set('chat.turns', (p, ...rest) => {
    asked.push((p.messages ?? []).length)
    return grouping(p, ...rest)
  })
  const store = useMessagesStore()
  store.setChatId(chat.id)
  await flush()
  return { ...harness, chat, f, store, asked }
}

describe('long conversation', () => {
  it('asks the grouping of the newest turns only after a send', async () => {
    const { chat, f, asked } = await longChat(100)
    expect(asked).toEqual([200])
    f.add({ chatId: chat.id, role: 'user', content: 'new', timestamp: 1000 })
    f.add({ chatId: chat.id, role: 'assistant', content: '', timestamp: 1001, status: 'waiting' })
    f.push()
    await flush()
    // The last turn before the change and the new one.
    expect(asked).toEqual([200, 4])
  })

  it('opens on about a screenful that starts at a user message, and keeps its first message while a turn arrives', async () => {
    // happy-dom has no layout: a view scrolled well down, so no earlier turns are due.
    const proto = HTMLElement.prototype
    const own = Object.getOwnPropertyDescriptor(proto, 'scrollTop')
    Object.defineProperty(proto, 'scrollTop', {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.testid === 'msg-viewport' ? 5000 : 0
      },
      set() {},
    })
    restoreLayout.push(() => (own ? Object.defineProperty(proto, 'scrollTop', own) : delete (proto as { scrollTop?: number }).scrollTop))
    const { chat, f, store } = await longChat(60)
    const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
    mounted.push(wrapper)
    await flush()
    const shown = () => wrapper.findAll('[data-message-id]').map((w) => w.attributes('data-message-id'))
    const first = shown()
    expect(first.length).toBeGreaterThanOrEqual(4)
    expect(first.length).toBeLessThan(40)
    expect(store.messages.find((x) => x.id === first[0])!.role).toBe('user')
    expect(first.at(-1)).toBe(store.messages.at(-1)!.id)

    const u = f.add({ chatId: chat.id, role: 'user', content: 'new question', timestamp: 1000 })
    f.add({ chatId: chat.id, role: 'assistant', content: '', timestamp: 1001, status: 'waiting' })
    f.push()
    await flush()
    const after = shown()
    expect(after[0]).toBe(first[0])
    expect(after).toContain(u.id)
    expect(after.length).toBe(first.length + 2)
  })
})
