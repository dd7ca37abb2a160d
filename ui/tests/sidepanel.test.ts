import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, effectScope, nextTick, ref } from 'vue'
import ToolMessage from '../src/components/chat/ToolMessage.vue'
import SidePanel from '../src/components/sidepanel/SidePanel.vue'
import { toast } from 'vue-sonner'
import { buildUpdate, normaliseMemoryTable, useChatConfig } from '../src/components/sidepanel/useChatConfig'
import { toolPreview } from '../src/components/sidepanel/panelText'
import { i18nPlugin, initLocale } from '../src/i18n'
import { useChatStore } from '../src/stores/chat'
import { useMessagesStore } from '../src/stores/messages'
import { flush, setupCore, type Harness } from './helpers'

type Handler = (p: any) => unknown

/** Makes a core method answer only when released, to order answers by hand. */
function gate(h: Harness, method: string) {
  const original = h.core.handlers.get(method) as Handler
  const waiting: (() => void)[] = []
  const origHandle = h.core.handle.bind(h.core)
  h.core.handle = (t, text) => {
    const req = JSON.parse(text)
    if (req.method !== method) return origHandle(t, text)
    h.core.calls.push({ method: req.method, params: req.params })
    waiting.push(() => t.deliver(JSON.stringify({ jsonrpc: '2.0', id: req.id, result: original(req.params ?? {}) })))
  }
  return {
    get count() {
      return waiting.length
    },
    release(i = 0) {
      waiting.splice(i, 1)[0]?.()
    },
  }
}

async function tick(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
}

const emptyLike = () => ({
  systemPrompt: '',
  reasoningStrength: 'default',
  historyMsgCount: null,
  temperature: null,
  maxTokens: null,
  topP: null,
  frequencyPenalty: null,
  memoryTable: [],
})

describe('configuration rules', () => {
  it('normalises the memory table and builds the update with finite numbers only', () => {
    expect(normaliseMemoryTable([{ keyword: ' k ', content: ' c ' }, { keyword: 'only', content: '  ' }, { keyword: '', content: 'x' }])).toEqual([
      { keyword: 'k', content: 'c' },
    ])
    const update = buildUpdate({
      systemPrompt: '  be brief \n',
      reasoningStrength: 'high',
      historyMsgCount: 0,
      temperature: null,
      maxTokens: NaN,
      topP: 0.5,
      frequencyPenalty: -1,
      memoryTable: [{ keyword: 'a', content: '' }],
    })
    // Cleared sampling numbers go as null (removed, so the default applies); the history count is never cleared.
    expect(update).toEqual({
      systemPrompt: 'be brief',
      reasoningStrength: 'high',
      memoryTable: [],
      historyMsgCount: 0,
      temperature: null,
      maxTokens: null,
      topP: 0.5,
      frequencyPenalty: -1,
    })
    expect(buildUpdate({ ...emptyLike(), historyMsgCount: null })).not.toHaveProperty('historyMsgCount')
    expect(toolPreview('  a \n\n b\t c ')).toBe('a b c')
  })
})

describe('side panel configuration autosave', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  async function setup(chatFields: Record<string, unknown> = {}) {
    const h = await setupCore()
    initLocale('en-US')
    const chat = h.core.chatData.addChat({ short: 'A', systemPrompt: ' hello ', temperature: 0.7, ...chatFields })
    return { h, chat }
  }

  function start(chatId: string, open = true) {
    const isOpen = ref(open)
    const id = ref(chatId)
    const view = ref('config')
    const scope = effectScope()
    const c = scope.run(() => useChatConfig(isOpen, id, view))!
    return { c, isOpen, id, view, scope }
  }

  const updates = (h: Harness) => h.core.calls.filter((x) => x.method === 'chat.update').map((x) => x.params)

  it('loads the chat, then saves once 300 ms after the last keystroke', async () => {
    const { h, chat } = await setup()
    const { c, scope } = start(chat.id)
    await flush()
    expect(c.isLoaded.value).toBe(true)
    expect(c.form.systemPrompt).toBe('hello')
    expect(c.form.temperature).toBe(0.7)
    vi.useFakeTimers()
    for (const text of ['hello w', 'hello wo', 'hello wor']) {
      c.form.systemPrompt = text
      await tick(200)
    }
    expect(updates(h)).toHaveLength(0)
    await tick(100)
    await vi.runOnlyPendingTimersAsync()
    vi.useRealTimers()
    await flush()
    expect(updates(h)).toEqual([
      {
        id: chat.id,
        changes: {
          systemPrompt: 'hello wor',
          reasoningStrength: 'default',
          memoryTable: [],
          historyMsgCount: 10,
          temperature: 0.7,
          maxTokens: null,
          topP: null,
          frequencyPenalty: null,
        },
      },
    ])
    // Saved values are the new baseline: a trailing space alone changes nothing stored.
    c.form.systemPrompt = 'hello wor  '
    await new Promise((r) => setTimeout(r, 350))
    await flush()
    expect(updates(h)).toHaveLength(1)
    scope.stop()
  })

  it('saves once more after a save when typing went on meanwhile', async () => {
    const { h, chat } = await setup()
    const { c, scope } = start(chat.id)
    await flush()
    const g = gate(h, 'chat.update')
    c.form.systemPrompt = 'one'
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(g.count).toBe(1)
    expect(c.isSaving.value).toBe(true)
    c.form.systemPrompt = 'one two'
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(g.count).toBe(1) // no second save while the first runs
    g.release()
    await flush()
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(g.count).toBe(1)
    g.release()
    await flush()
    expect(updates(h).map((u) => u.changes.systemPrompt)).toEqual(['one', 'one two'])
    scope.stop()
  })

  it('ignores the late answer of an older load, and never writes one chat\'s edits into another', async () => {
    const { h, chat } = await setup()
    const other = h.core.chatData.addChat({ short: 'B', systemPrompt: 'bee' })
    const g = gate(h, 'chats.get')
    const { c, id, scope } = start(chat.id)
    await flush()
    id.value = other.id
    await flush()
    expect(g.count).toBe(2)
    g.release(1) // B answers first
    await flush()
    g.release(0) // then the stale answer for A
    await flush()
    expect(c.form.systemPrompt).toBe('bee')
    c.form.systemPrompt = 'bee edited'
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(updates(h).map((u) => u.id)).toEqual([other.id])
    scope.stop()
  })

  it('saves pending edits at once when the panel closes or goes away', async () => {
    const { h, chat } = await setup()
    const { c, isOpen, scope } = start(chat.id)
    await flush()
    c.form.maxTokens = 2048
    await nextTick()
    isOpen.value = false
    await flush()
    expect(updates(h).map((u) => u.changes.maxTokens)).toEqual([2048])
    isOpen.value = true
    await flush()
    c.form.topP = 0.3
    await nextTick()
    scope.stop()
    await flush()
    expect(updates(h).map((u) => u.changes.topP)).toEqual([null, 0.3])
  })

  it('on the new-chat screen edits the defaults: only prompt, effort and history count are stored', async () => {
    const { h } = await setup()
    h.core.chatData.defaults = { systemPrompt: '  be kind ', reasoningStrength: 'low', historyMsgCount: 4 }
    const { c, scope } = start('0')
    await flush()
    expect([c.form.systemPrompt, c.form.reasoningStrength, c.form.historyMsgCount, c.form.temperature]).toEqual(['be kind', 'low', 4, null])
    c.form.temperature = 1.5
    c.form.systemPrompt = 'be terse'
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(h.core.calls.filter((x) => x.method === 'chatDefaults.set').map((x) => x.params)).toEqual([
      { defaults: { systemPrompt: 'be terse', reasoningStrength: 'low', historyMsgCount: 4 } },
    ])
    expect(updates(h)).toEqual([])
    expect(h.core.chatData.defaults.systemPrompt).toBe('be terse')
    scope.stop()
  })

  it('shows a load failure and reloads on retry; a failed save shows its text and keeps the edit', async () => {
    const { h, chat } = await setup()
    h.core.chatData.failures.set('chats.get', '获取聊天失败')
    const { c, scope } = start(chat.id)
    await flush()
    expect(c.loadError.value).toBe('获取聊天失败')
    h.core.chatData.failures.delete('chats.get')
    await c.load()
    await flush()
    expect(c.loadError.value).toBeNull()
    expect(c.isLoaded.value).toBe(true)

    const error = vi.spyOn(toast, 'error')
    h.core.chatData.failures.set('chat.update', '更新聊天失败')
    c.setNumber('historyMsgCount', 'abc')
    expect(c.form.historyMsgCount).toBeNull()
    c.setNumber('historyMsgCount', '3')
    await new Promise((r) => setTimeout(r, 320))
    await flush()
    expect(error).toHaveBeenCalledWith('更新聊天失败')
    // No retry loop: the failed save waits for the next edit.
    await new Promise((r) => setTimeout(r, 650))
    expect(error).toHaveBeenCalledTimes(1)
    h.core.chatData.failures.delete('chat.update')
    await c.save(false)
    expect(updates(h).at(-1)?.changes.historyMsgCount).toBe(3)
    scope.stop()
  })
})

describe('tool details', () => {
  it('Delete removes the tool message and closes the panel', async () => {
    const h = await setupCore()
    initLocale('en-US')
    const chat = h.core.chatData.addChat({ short: 'x' })
    const tool = h.core.messageFeed.add({
      chatId: chat.id,
      role: 'tool',
      content: 'result text',
      timestamp: 1,
      status: 'completed',
      toolInvocation: { toolCallId: 'c1', toolName: 'echo', input: {}, output: { type: 'text', value: 'result text' } },
    })
    const messages = useMessagesStore()
    messages.setChatId(chat.id)
    await flush()
    const layout = useChatStore()
    const w = mount(
      defineComponent({
        components: { ToolMessage, SidePanel },
        setup: () => ({ layout, item: tool, remove: () => messages.deleteMessage(tool.id), chatId: chat.id }),
        template: '<div><ToolMessage :item="item" @delete="remove" /><SidePanel :open="layout.isRightPanelOpen" :chat-id="chatId" /></div>',
      }),
      { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } },
    )
    await w.get('[data-testid="tool-message"]').trigger('click')
    await flush()
    expect(w.get('[data-testid="side-panel"]').attributes('data-view')).toBe('toolDetails')
    await w.get('[data-testid="tool-delete"]').trigger('click')
    await flush()
    expect(h.core.calls.filter((c) => c.method === 'chat.deleteMessage').map((c) => c.params.messageId)).toEqual([tool.id])
    expect(h.core.messageFeed.rows(chat.id)).toEqual([])
    expect(layout.isRightPanelOpen).toBe(false)
    expect(w.find('[data-testid="side-panel"]').exists()).toBe(false)
    w.unmount()
    messages.release?.()
  })
})
