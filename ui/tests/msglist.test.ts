import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import type { ChatMessage } from '../src/api/messages'
import AgentStepsBlock from '../src/components/chat/AgentStepsBlock.vue'
import AssistantMessage from '../src/components/chat/AssistantMessage.vue'
import { rebuildEditedContent } from '../src/components/chat/content'
import MsgItem from '../src/components/chat/MsgItem.vue'
import MsgList from '../src/components/chat/MsgList.vue'
import StoredImage from '../src/components/chat/StoredImage.vue'
import TokenInfo from '../src/components/chat/TokenInfo.vue'
import { initialFollowState, jumpButtonVisible, nextFollow, spacerHeight, type FollowState } from '../src/components/chat/useMessageScroll'
import { i18nPlugin, initLocale } from '../src/i18n'
import { useChatStore } from '../src/stores/chat'
import { useMessagesStore } from '../src/stores/messages'
import { useSettingsStore } from '../src/stores/settings'
import { flush, setupCore } from './helpers'

function msg(id: string, role: string, status = 'completed', timestamp = 0): ChatMessage {
  return { id, chatId: 'c', role, content: id, status, timestamp }
}

describe('follow and anchor rules', () => {
  const run = (state: FollowState, list: ChatMessage[]) => nextFollow(state, list)

  it('starts following only an active answer', () => {
    expect(run(initialFollowState(), [msg('u', 'user'), msg('a', 'assistant', 'generating')]).state.follow).toBe(true)
    expect(run(initialFollowState(), [msg('u', 'user'), msg('a', 'assistant')]).state.follow).toBe(false)
    expect(run(initialFollowState(), []).state).toMatchObject({ initialised: true, lastId: null, follow: false })
  })

  it('pins a new user message and follows its answer until it completes', () => {
    let s = run(initialFollowState(), [msg('a0', 'assistant', 'completed', 1)]).state
    const sent = run(s, [msg('a0', 'assistant', 'completed', 1), msg('u1', 'user', 'completed', 2)])
    expect(sent.anchorId).toBe('u1')
    expect(sent.state.follow).toBe(true)
    s = sent.state
    const waiting = [msg('a0', 'assistant', 'completed', 1), msg('u1', 'user', 'completed', 2), msg('a1', 'assistant', 'waiting', 3)]
    s = run(s, waiting).state
    expect(s.follow).toBe(true)
    s = run(s, [...waiting.slice(0, 2), msg('a1', 'assistant', 'generating', 3)]).state
    expect(s.follow).toBe(true)
    const done = run(s, [...waiting.slice(0, 2), msg('a1', 'assistant', 'completed', 3)])
    expect(done.state.follow).toBe(false)
    expect(done.anchorId).toBeNull()
  })

  it('pins the user message when it arrives together with its empty answer', () => {
    const s = run(initialFollowState(), [msg('a0', 'assistant', 'completed', 1)]).state
    const both = run(s, [msg('a0', 'assistant', 'completed', 1), msg('u1', 'user', 'completed', 2), msg('a1', 'assistant', 'waiting', 3)])
    expect(both.anchorId).toBe('u1')
    expect(both.state.follow).toBe(true)
  })

  it('stops following at a tool message and when the list empties', () => {
    let s = run(initialFollowState(), [msg('a', 'assistant', 'generating', 1)]).state
    s = run(s, [msg('a', 'assistant', 'generating', 1), msg('t', 'tool', 'completed', 2)]).state
    expect(s.follow).toBe(false)
    s = run(s, []).state
    expect(s).toMatchObject({ lastId: null, follow: false })
  })

  it.each([
    [600, 100, 150, 350],
    [600, 100, 0, 500],
    [600, 400, 300, 0],
    [0, 100, 0, 0],
    [600, null, 0, 0],
  ])('spacer for view %i, anchor %s, answer %i is %i', (view, anchor, next, expected) => {
    expect(spacerHeight(view, anchor as number | null, next)).toBe(expected)
  })

  it.each([
    // scrollTop, scrollHeight, clientHeight, shown
    [100, 850, 600, false], // 150 px above the bottom but only 100 px from the top
    [1000, 3000, 600, true],
    [2400, 3000, 600, false], // at the bottom
    [2399.5, 3000, 600, false], // within one pixel
    [1000, 3000, 0, false], // no height
  ])('jump button at top %d of %d in %d: %s', (top, height, client, shown) => {
    expect(jumpButtonVisible(top, height, client)).toBe(shown)
  })
})

// happy-dom has no layout: give the list a view height and the messages heights.
const HEIGHTS = { view: 600, user: 80, assistant: 120 }
function fakeLayout() {
  const proto = HTMLElement.prototype
  const client = Object.getOwnPropertyDescriptor(proto, 'clientHeight')
  const offset = Object.getOwnPropertyDescriptor(proto, 'offsetHeight')
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === 'msg-viewport' ? HEIGHTS.view : 0
    },
  })
  Object.defineProperty(proto, 'offsetHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.role === 'user' ? HEIGHTS.user : this.dataset.role === 'assistant' ? HEIGHTS.assistant : 0
    },
  })
  return () => {
    if (client) Object.defineProperty(proto, 'clientHeight', client)
    if (offset) Object.defineProperty(proto, 'offsetHeight', offset)
  }
}

const mounted: { unmount(): void }[] = []

describe('message list', () => {
  let restore: () => void
  beforeEach(() => {
    restore = fakeLayout()
  })
  afterEach(() => {
    for (const w of mounted.splice(0)) w.unmount()
    restore()
    document.body.innerHTML = ''
  })

  async function mountList() {
    const harness = await setupCore()
    initLocale('en-US')
    const chat = harness.core.chatData.addChat({ short: 'x' })
    const f = harness.core.messageFeed
    for (let i = 0; i < 3; i++) {
      f.add({ chatId: chat.id, role: 'user', content: `q${i}`, timestamp: 10 * i + 1 })
      f.add({ chatId: chat.id, role: 'assistant', content: `a${i}`, timestamp: 10 * i + 2, status: 'completed' })
    }
    const store = useMessagesStore()
    store.setChatId(chat.id)
    await flush()
    const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
    mounted.push(wrapper)
    await flush()
    return { ...harness, chat, store, wrapper, f }
  }

  it('pins a sent message to the top with blank space that shrinks away when the answer completes', async () => {
    const { chat, wrapper, f } = await mountList()
    expect(wrapper.find('[data-testid="msg-spacer"]').exists()).toBe(false)
    const u = f.add({ chatId: chat.id, role: 'user', content: 'new question', timestamp: 100 })
    const a = f.add({ chatId: chat.id, role: 'assistant', content: '', timestamp: 101, status: 'waiting' })
    f.push()
    await flush()
    const spacer = wrapper.get('[data-testid="msg-spacer"]')
    expect(spacer.attributes('style')).toContain(`height: ${HEIGHTS.view - HEIGHTS.user - HEIGHTS.assistant}px`)
    expect(wrapper.get(`[data-message-id="${u.id}"]`).attributes('data-role')).toBe('user')
    f.update(a.id, { content: 'partial answer', status: 'generating' })
    await flush()
    expect(wrapper.find('[data-testid="msg-spacer"]').exists()).toBe(true)
    f.update(a.id, { content: 'full answer', status: 'completed' })
    await flush()
    expect(wrapper.find('[data-testid="msg-spacer"]').exists()).toBe(false)
  })

  // Versions of a turn and delete with Undo are the core's rules: tests/contract/messages.contract.ts.

  it('registers its scroll handle and drops it when it goes away', async () => {
    const { wrapper } = await mountList()
    const view = wrapper.get('[data-testid="msg-viewport"]').element as HTMLElement
    const scrollTo = vi.fn()
    view.scrollTo = scrollTo as unknown as typeof view.scrollTo
    useChatStore().scrollTo('top')
    expect(scrollTo).toHaveBeenCalledWith({ top: 0, behavior: 'smooth' })
    mounted.splice(mounted.indexOf(wrapper), 1)
    wrapper.unmount()
    scrollTo.mockClear()
    useChatStore().scrollTo('top')
    expect(scrollTo).not.toHaveBeenCalled()
  })

  it('renders only the newest turns of a long conversation, and the rest on the way up', async () => {
    const harness = await setupCore()
    const chat = harness.core.chatData.addChat({ short: 'long' })
    for (let i = 0; i < 400; i++) {
      harness.core.messageFeed.add({ chatId: chat.id, role: i % 2 ? 'assistant' : 'user', content: `m${i}`, timestamp: i + 1 })
    }
    const store = useMessagesStore()
    store.setChatId(chat.id)
    await flush()
    const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
    mounted.push(wrapper)
    await nextTick()
    const shown = wrapper.findAll('[data-message-id]')
    expect(shown.length).toBeLessThan(60)
    expect(shown.at(-1)!.text()).toContain('m399')
  })
})

describe('message rendering', () => {
  async function setup(settings: Record<string, unknown> = {}) {
    const h = await setupCore(settings.showTokenUsage === false ? { 'zentrova:settings:state': JSON.stringify({ showTokenUsage: false }) } : {})
    initLocale('en-US')
    return h
  }
  const plugins = () => ({ global: { plugins: [getActivePinia()!, i18nPlugin] } })

  it("shows the core's own error text of an answer in the interface language, a service's words as they are", async () => {
    await setup()
    const own = { ...msg('a', 'assistant', 'error'), errorMsg: '处理失败', errorKey: 'errors.processingFailed' }
    expect(mount(AssistantMessage, { props: { item: own }, ...plugins() }).get('[data-testid="msg-error"]').text()).toContain('Processing failed')
    const peer = { ...msg('b', 'assistant', 'error'), errorMsg: '余额不足' }
    expect(mount(AssistantMessage, { props: { item: peer }, ...plugins() }).get('[data-testid="msg-error"]').text()).toContain('余额不足')
  })

  it('shows a failed answer as an alert with its actions and no content', async () => {
    await setup()
    const item = { ...msg('a', 'assistant', 'error'), content: 'partial text', errorMsg: 'HTTP 401: bad key' }
    const w = mount(AssistantMessage, { props: { item }, ...plugins() })
    expect(w.get('[data-testid="msg-error"]').text()).toContain('Operation Failed')
    expect(w.get('[data-testid="msg-error"]').text()).toContain('HTTP 401: bad key')
    expect(w.find('.markdown-body').exists()).toBe(false)
    for (const id of ['msg-regenerate', 'msg-copy', 'msg-delete']) expect(w.find(`[data-testid="${id}"]`).exists()).toBe(true)
  })

  it('keeps the text of an answer that ended on a malformed chunk and says so in the catalogue words', async () => {
    await setup()
    const item = {
      ...msg('a', 'assistant', 'error'),
      content: 'kept text',
      errorMsg: 'The service sent a malformed chunk; the text that arrived is kept.',
      errorKey: 'messages.malformedChunk',
    }
    const w = mount(AssistantMessage, { props: { item }, ...plugins() })
    expect(w.find('.markdown-body').text()).toContain('kept text')
    expect(w.get('[data-testid="msg-error"]').text()).toContain('malformed chunk')
  })

  it('shows the status text while waiting and no actions until ready', async () => {
    await setup()
    const w = mount(AssistantMessage, { props: { item: { ...msg('a', 'assistant', 'waiting'), content: '' } }, ...plugins() })
    expect(w.get('[data-testid="msg-status"]').text()).toContain('Waiting for response...')
    expect(w.find('[data-testid="msg-regenerate"]').exists()).toBe(false)
  })

  it('counts 42T for 12 input and 30 output tokens, with the breakdown as tooltip', async () => {
    await setup()
    const w = mount(TokenInfo, { props: { usage: { inputTokens: 12, outputTokens: 30 } }, ...plugins() })
    expect(w.text()).toBe('42T')
    expect(w.get('[data-testid="token-info"]').attributes('title')).toBe('Prompt: 12 | Output: 30 | Total: 42')
    useSettingsStore().set('showTokenUsage', false)
    await nextTick()
    expect(w.find('[data-testid="token-info"]').exists()).toBe(false)
  })

  it.each([
    ['a service that sent no usage', { raw: {} }, null],
    ['a real zero', { inputTokens: 0, outputTokens: 0 }, '0T'],
    ['only a total', { totalTokens: 7 }, '7T'],
  ])('the token badge for %s', async (_name, usage, shown) => {
    await setup()
    const w = mount(TokenInfo, { props: { usage }, ...plugins() })
    if (shown === null) expect(w.find('[data-testid="token-info"]').exists()).toBe(false)
    else expect(w.get('[data-testid="token-info"]').text()).toBe(shown)
  })

  it.each([
    ['en-US', 'Failed to load image (ID: 7)', 'User image'],
    ['zh-CN', '图片加载失败 (ID: 7)', '用户图片'],
  ] as const)('a stored image in %s: alt text, error text, and a reload when its id changes', async (lang, failed, alt) => {
    const h = await setup()
    initLocale(lang)
    const asked: number[] = []
    h.core.handlers.set('images.url', (p: { id: number }) => {
      asked.push(p.id)
      return { success: true, url: p.id === 7 ? null : `data:image/png;base64,AA${p.id}` }
    })
    const w = mount(StoredImage, { props: { imageData: { type: 'image', imageId: 1 } }, ...plugins() })
    await flush()
    expect(w.get('img').attributes('alt')).toBe(alt)
    expect(w.get('img').attributes('src')).toBe('data:image/png;base64,AA1')
    await w.setProps({ imageData: { type: 'image', imageId: 2, alt: 'cat.png' } })
    await flush()
    expect(w.get('img').attributes('src')).toBe('data:image/png;base64,AA2')
    expect(w.get('img').attributes('alt')).toBe('cat.png')
    await w.setProps({ imageData: { type: 'image', imageId: 7 } })
    await flush()
    expect(w.get('[data-testid="image-error"]').text()).toBe(failed)
    expect(asked).toEqual([1, 2, 7])
  })

  it('shows reasoning inline while it streams and folds it once the answer text starts', async () => {
    await setup()
    const thinking = { ...msg('a', 'assistant', 'thinking'), content: '', thinkContent: 'Considering the options' }
    const w = mount(AssistantMessage, { props: { item: thinking }, ...plugins() })
    const block = () => w.get('[data-testid="thinking-block"]')
    expect(block().attributes('data-open')).toBe('true')
    expect(w.get('[data-testid="thinking-text"]').text()).toBe('Considering the options')
    await w.setProps({ item: { ...thinking, status: 'generating', content: 'The answer' } })
    expect(block().attributes('data-open')).toBe('false')
    expect(w.find('[data-testid="thinking-text"]').exists()).toBe(false)
    // The user's choice holds, also once the answer is complete.
    await w.get('[data-testid="thinking-toggle"]').trigger('click')
    await w.setProps({ item: { ...thinking, status: 'completed', content: 'The answer' } })
    expect(block().attributes('data-open')).toBe('true')
  })

  it('marks a stopped answer instead of reporting a failure', async () => {
    await setup()
    const kept = { ...msg('a', 'assistant'), content: 'half an answer', stopped: true }
    const w = mount(AssistantMessage, { props: { item: kept }, ...plugins() })
    expect(w.get('[data-testid="msg-stopped"]').text()).toBe('Stopped')
    const nothing = { ...msg('b', 'assistant', 'error'), content: '', errorMsg: '已停止生成', stopped: true }
    await w.setProps({ item: nothing })
    expect(w.find('[data-testid="msg-error"]').exists()).toBe(false)
    expect(w.get('[data-testid="msg-stopped"]').text()).toBe('Stopped')
    await w.setProps({ item: { ...msg('c', 'assistant', 'error'), content: '', errorMsg: 'boom' } })
    expect(w.get('[data-testid="msg-error"]').text()).toContain('boom')
    expect(w.find('[data-testid="msg-stopped"]').exists()).toBe(false)
  })

  it('summarises agent steps with their count', async () => {
    await setup()
    const steps = [msg('t1', 'tool'), { ...msg('a1', 'assistant'), thinkContent: 'x' }, msg('t2', 'tool')]
    const w = mount(AgentStepsBlock, { props: { steps }, ...plugins() })
    expect(w.get('.summary').text()).toBe('Thinking & tool calls · 3 steps')
    await w.get('.summary').trigger('click')
    expect(w.findAll('.step').map((s) => s.text())).toEqual(['🔧Tool', '💭Thinking', '🔧Tool'])
    await w.findAll('.step')[0].trigger('click')
    expect(useChatStore().rightPanelContext).toMatchObject({ type: 'responseSteps', steps })
    await w.setProps({ steps: steps.slice(0, 1) })
    expect(w.get('.summary').text()).toBe('Thinking & tool calls · 1 step')
  })

  it('edits the text of a message with images and keeps the images', async () => {
    await setup()
    const image = { type: 'image' as const, imageId: 7, alt: 'p.png', mimeType: 'image/png' }
    const item = { ...msg('u', 'user'), content: ['hello', image] }
    const w = mount(MsgItem, { props: { item }, attachTo: document.body, ...plugins() })
    await w.get('[data-testid="msg-edit"]').trigger('click')
    await flush()
    const area = document.querySelector<HTMLTextAreaElement>('[data-testid="edit-text"]')!
    expect(area.value).toBe('hello')
    area.value = 'bye'
    area.dispatchEvent(new Event('input'))
    document.querySelector<HTMLButtonElement>('[data-testid="edit-save"]')!.click()
    await flush()
    expect(w.emitted('edit')).toEqual([['u', ['bye', image]]])
    w.unmount()
  })

  it.each([
    ['text', 'a', 'b', 'b'],
    ['list without images', ['a'], 'b', 'b'],
    ['list with an image', ['a', { type: 'image', imageId: 1 }], 'b', ['b', { type: 'image', imageId: 1 }]],
    ['list with an image, blank text', ['a', { type: 'image', imageId: 1 }], ' ', [{ type: 'image', imageId: 1 }]],
    ['single image', { type: 'image', imageId: 1 }, 'b', ['b', { type: 'image', imageId: 1 }]],
    ['single image, blank text', { type: 'image', imageId: 1 }, '', { type: 'image', imageId: 1 }],
  ])('rebuilds edited content: %s', (_n, before, text, after) => {
    expect(rebuildEditedContent(before as never, text as string)).toEqual(after)
  })
})

describe('tool steps during a run', () => {
  it('keep the pinned message while the run goes on', () => {
    let s = nextFollow(initialFollowState(), [msg('a0', 'assistant', 'completed', 1)]).state
    const sent = nextFollow(s, [msg('a0', 'assistant', 'completed', 1), msg('u1', 'user', 'completed', 2)], true)
    expect(sent.anchorId).toBe('u1')
    s = sent.state
    const withTool = [msg('a0', 'assistant', 'completed', 1), msg('u1', 'user', 'completed', 2), msg('a1', 'assistant', 'completed', 3), msg('t1', 'tool', 'completed', 4)]
    s = nextFollow(s, withTool.slice(0, 3), true).state
    expect(s.follow).toBe(true)
    s = nextFollow(s, withTool, true).state
    expect(s.follow).toBe(true)
    // Without a run the rules stand as they are: a completed segment ends following.
    expect(nextFollow(sent.state, withTool.slice(0, 3), false).state.follow).toBe(false)
  })
})
