// Long conversations: the rendered window of turns keeps its first message while turns arrive;
// the first screen fills the view before its frame, with the end of a long answer first.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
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

/** Replaces an element property getter on every element for one test. */
function fake<K extends 'clientHeight' | 'offsetHeight' | 'scrollTop'>(name: K, get: (el: HTMLElement) => number): void {
  const proto = HTMLElement.prototype
  const own = Object.getOwnPropertyDescriptor(proto, name)
  Object.defineProperty(proto, name, { configurable: true, get(this: HTMLElement) { return get(this) }, set() {} })
  restoreLayout.push(() => (own ? Object.defineProperty(proto, name, own) : delete (proto as unknown as Record<string, unknown>)[name]))
}

/** Animation frames wait until the test runs them. */
function holdFrames(): () => void {
  const frames: FrameRequestCallback[] = []
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
  return () => {
    for (const cb of frames.splice(0)) cb(performance.now())
  }
}

describe('first screen', () => {
  const VIEW = 600
  const PER_MESSAGE = 150
  const isView = (el: HTMLElement) => el.dataset.testid === 'msg-viewport'

  it('fills the view before its first frame, and adds earlier turns only after it', async () => {
    // Each message takes 150 px of a 600 px view; the size estimate (about 1,500 characters)
    // picks four messages, 600 px, which do not fill it.
    fake('clientHeight', (el) => (isView(el) ? VIEW : 0))
    fake('offsetHeight', (el) => (el.classList.contains('msg-column') ? el.querySelectorAll('[data-message-id]').length * PER_MESSAGE : 0))
    fake('scrollTop', () => 0)
    const paint = holdFrames()
    await longChat(60)
    const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
    mounted.push(wrapper)
    await flush()
    const shown = () => wrapper.findAll('[data-message-id]').length
    const first = shown()
    // Just filled: taller than the view, and it was not before the last turn came.
    expect(first * PER_MESSAGE).toBeGreaterThan(VIEW)
    expect((first - 1) * PER_MESSAGE).toBeLessThanOrEqual(VIEW)
    // Opening at the bottom scrolls the view; that is not the user going up.
    await wrapper.get('[data-testid="msg-viewport"]').trigger('scroll')
    await flush()
    expect(shown()).toBe(first)
    paint()
    await vi.waitFor(() => expect(shown()).toBeGreaterThan(first))
  })

  it.each([
    ['above the view: it follows after the first frame', 0, false],
    ['in the view: it shows at once', 2500, true],
  ])('shows the end of a long last answer first, its start %s', async (_, heldTop, atOnce) => {
    fake('clientHeight', (el) => (isView(el) ? VIEW : 0))
    fake('offsetHeight', (el) => (el.classList.contains('msg-column') ? 3000 : 0))
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const top = this.hasAttribute('data-held') ? heldTop : 0
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect
    })
    const paint = holdFrames()
    const { chat, f, store } = await longChat(3)
    const long = Array.from({ length: 40 }, (_, k) => `Block ${k}-start of the long answer, ${'with words '.repeat(12)}`).join('\n\n')
    f.add({ chatId: chat.id, role: 'user', content: 'a long one please', timestamp: 100 })
    f.add({ chatId: chat.id, role: 'assistant', content: long, timestamp: 101, status: 'completed' })
    f.push()
    await vi.waitFor(() => expect(store.messages.at(-1)?.content).toBe(long))
    const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
    mounted.push(wrapper)
    await flush()
    const answer = () => wrapper.findAll('.msg-item[data-role="assistant"]').at(-1)!.text()
    expect(answer()).toContain('Block 39-start')
    expect(answer().includes('Block 0-start')).toBe(atOnce)
    paint()
    await vi.waitFor(() => expect(answer()).toContain('Block 0-start'))
    expect(answer().indexOf('Block 0-start')).toBeLessThan(answer().indexOf('Block 39-start'))
    expect(wrapper.find('[data-held]').exists()).toBe(false)
  })
})
