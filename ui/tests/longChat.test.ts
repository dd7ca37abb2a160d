// Long conversations: the rendered window of turns keeps its first message while turns arrive.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import MsgList from '../src/components/chat/MsgList.vue'
import { i18nPlugin, initLocale } from '../src/i18n'
import { useMessagesStore } from '../src/stores/messages'
import { flush, setupCore } from './helpers'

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
  const store = useMessagesStore()
  store.setChatId(chat.id)
  await flush()
  return { ...harness, chat, f, store }
}

describe('long conversation', () => {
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
