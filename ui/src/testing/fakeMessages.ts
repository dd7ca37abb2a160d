// The fake core's live message lists and message actions, over the conversations of
// fakeChats.ts: subscriptions push the rows that changed, as the core does, without a turn
// grouping (that is the core's; the page then shows each message on its own). For the dev
// server it also seeds a showcase conversation and a long one, and answers a message starting
// with "/demo" with a streamed answer (reasoning, a tool step, code and math).
import type { FakeCore } from './fakeCore'

type Row = Record<string, any> & { id: string; chatId: string; role: string; timestamp: number }

interface Subscription {
  chatId: string
  sent: Map<string, Row>
  order: string[]
}

let counter = 0
function uuid(): string {
  counter++
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `fake-msg-${Date.now()}-${counter}`
}

export class FakeMessageFeed {
  private readonly subs = new Map<number, Subscription>()
  private nextId = 1
  /** Milliseconds between streamed chunks of the demo answer. */
  chunkDelay = 60

  constructor(private readonly core: FakeCore) {
    const h = core.handlers
    const chats = core.chatData
    h.set('messages.subscribe', (p) => {
      const id = this.nextId++
      const list = this.rows(p.chatId)
      this.subs.set(id, { chatId: p.chatId, sent: new Map(list.map((r) => [r.id, { ...r }])), order: list.map((r) => r.id) })
      // The whole list follows the answer, as the core sends it.
      queueMicrotask(() => core.broadcast('messages.changed', { subscription: id, reset: true, rows: list }))
      return { success: true, subscription: id }
    })
    h.set('messages.unsubscribe', (p) => {
      this.subs.delete(p.subscription)
      return { success: true }
    })
    h.set('chat.deleteMessage', (p) => {
      const i = chats.messages.findIndex((m) => m.id === p.messageId && m.chatId === p.chatId)
      if (i < 0) return { success: false, error: '删除消息失败', errorKey: 'errors.deleteMessageFailed' }
      const [gone] = chats.messages.splice(i, 1)
      const token = uuid()
      this.trash.set(token, () => {
        if (!chats.chats.has(p.chatId)) return false
        chats.messages.push(gone)
        return true
      })
      this.push()
      return { success: true, undoToken: token }
    })
    h.set('chat.undoDelete', (p) => {
      const restore = this.trash.get(p.token)
      this.trash.delete(p.token)
      if (!restore || !restore()) return { success: false, error: '无法撤销删除', errorKey: 'messages.undoExpired' }
      chats.changed()
      return { success: true }
    })
    h.set('chat.editMessage', (p) => {
      const m = chats.messages.find((x) => x.id === p.messageId) as Row | undefined
      if (!m) return { success: false, error: '编辑消息失败' }
      const text = typeof p.content === 'string' ? p.content : Array.isArray(p.content) ? p.content.filter((x: unknown) => typeof x === 'string').join('\n') : ''
      if (!text.trim() && !Array.isArray(p.content)) return { success: false, error: '消息内容不能为空' }
      m.content = p.content
      this.push()
      return { success: true, message: m }
    })
    h.set('chat.regenerate', (p) => {
      const list = this.rows(p.chatId)
      const at = list.findIndex((m) => m.id === p.messageId)
      if (at < 0) return { success: false, error: '指定的消息不存在' }
      let anchor = -1
      for (let i = at; i >= 0; i--) {
        if (list[i].role === 'user') {
          anchor = i
          break
        }
      }
      if (anchor < 0) return { success: false, error: '未找到对应的用户消息' }
      // Versions of a turn are the core's (contract tests); here the question is just asked again.
      return h.get('chat.send')!({ chatId: p.chatId, prompt: p.content ?? list[anchor].content })
    })
    // Deleting a chat can be undone too: the record and its messages.
    const plainDeleteChat = h.get('chat.deleteAndFindNext')
    if (plainDeleteChat) {
      h.set('chat.deleteAndFindNext', (p) => {
        const chat = chats.chats.get(p.id)
        const rows = chats.messages.filter((m) => m.chatId === p.id)
        const res = plainDeleteChat(p) as Record<string, unknown>
        if (!chat || res?.success !== true) return res
        const token = uuid()
        this.trash.set(token, () => {
          chats.chats.set(p.id, chat)
          chats.messages.push(...rows)
          return true
        })
        return { ...res, undoToken: token }
      })
    }
    h.set('images.url', (p) => ({ success: true, url: `data:image/svg+xml;utf8,${encodeURIComponent(swatch(p.id))}` }))
    h.set('images.openPath', (p) => ({ success: true, path: `/tmp/zv/images/${p.id}.png` }))
    h.set('host.openPath', () => ({ success: false, error: 'files can only be opened in the desktop window' }))
    h.set('host.openUrl', () => ({ success: false, openInPage: true, error: 'open the address in the browser' }))

    // Every change of the conversations may have touched messages.
    const changed = chats.changed.bind(chats)
    chats.changed = () => {
      changed()
      this.push()
    }
    const plainSend = h.get('chat.send')
    h.set('chat.send', (p) => {
      const text = typeof p.prompt === 'string' ? p.prompt : ''
      if (text.startsWith('/demo')) return this.demo(p.chatId, text)
      return plainSend ? plainSend(p) : { success: false, error: 'no engine' }
    })
  }

  /** Undo of deletions still in their window: token -> puts the records back (false: too late). */
  readonly trash = new Map<string, () => boolean>()

  rows(chatId: string): Row[] {
    return (this.core.chatData.messages as unknown as Row[])
      .filter((m) => m.chatId === chatId)
      .sort((a, b) => a.timestamp - b.timestamp || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
  }

  add(row: Omit<Row, 'id'> & { id?: string }): Row {
    const full = { id: uuid(), status: 'completed', ...row } as unknown as Row
    ;(this.core.chatData.messages as unknown as Row[]).push(full)
    return full
  }

  update(id: string, fields: Record<string, unknown>): void {
    const m = (this.core.chatData.messages as unknown as Row[]).find((x) => x.id === id)
    if (m) Object.assign(m, fields)
    this.push(id)
  }

  /**
   * Sends each subscriber the rows that changed since its last delivery. With `onlyId` only that
   * row is compared (a streamed chunk), as the core's change feed knows which row it wrote.
   */
  push(onlyId?: string): void {
    for (const [subscriptionId, sub] of this.subs) {
      if (onlyId !== undefined) {
        const row = (this.core.chatData.messages as unknown as Row[]).find((m) => m.id === onlyId)
        const index = row && row.chatId === sub.chatId ? sub.order.indexOf(onlyId) : -1
        if (row && index >= 0) {
          const old = sub.sent.get(onlyId)
          if (old && JSON.stringify(old) === JSON.stringify(row)) continue
          sub.sent.set(onlyId, { ...row })
          this.core.broadcast('messages.changed', { subscription: subscriptionId, removed: [], upserted: [{ index, row: { ...row } }] })
          continue
        }
      }
      const list = this.rows(sub.chatId)
      const ids = list.map((r) => r.id)
      const present = new Set(ids)
      const removed = sub.order.filter((id) => !present.has(id))
      const upserted: { index: number; row: Row }[] = []
      list.forEach((row, index) => {
        const old = sub.sent.get(row.id)
        if (!old || JSON.stringify(old) !== JSON.stringify(row) || sub.order[index] !== row.id) upserted.push({ index, row: { ...row } })
      })
      if (removed.length === 0 && upserted.length === 0) continue
      sub.sent = new Map(list.map((r) => [r.id, { ...r }]))
      sub.order = ids
      this.core.broadcast('messages.changed', { subscription: subscriptionId, removed, upserted })
    }
  }

  readonly busyChats = new Set<string>()
  private busy(chatId: string, on: boolean): void {
    if (on) this.busyChats.add(chatId)
    else this.busyChats.delete(chatId)
    this.core.broadcast('chat.busyChanged', { chatIds: [...this.busyChats] })
  }

  /** A streamed answer with reasoning, a tool call, code and math. */
  demo(chatId: string, text: string): { success: boolean } {
    const now = Date.now()
    this.add({ chatId, role: 'user', content: text, timestamp: now, status: 'completed' })
    const first = this.add({ chatId, role: 'assistant', content: '', timestamp: now + 1, status: 'waiting', model: 'llama3.2:3b', provider: 'ollama' })
    this.busy(chatId, true)
    this.push()
    const reasoning = 'The user wants a demonstration. I should look something up first, then answer with code and a formula.'
    const answer = DEMO_ANSWER
    const steps: (() => void)[] = []
    for (let i = 8; i <= reasoning.length; i += 8) steps.push(() => this.update(first.id, { status: 'thinking', thinkContent: reasoning.slice(0, i) }))
    steps.push(() => {
      this.update(first.id, { status: 'completed', thinkContent: reasoning })
      this.add({
        chatId,
        role: 'tool',
        timestamp: now + 2,
        status: 'completed',
        model: 'searchWeb',
        provider: 'tool',
        content: '**Tool**: searchWeb\n**Call ID**: call_1',
        toolInvocation: { toolCallId: 'call_1', toolName: 'searchWeb', input: { query: 'binary search' }, output: { type: 'text', value: '3 results' } },
      })
      this.push()
    })
    let final: Row | null = null
    steps.push(() => {
      final = this.add({ chatId, role: 'assistant', content: '', timestamp: now + 3, status: 'generating', model: 'llama3.2:3b', provider: 'ollama' })
      this.push()
    })
    for (let i = 12; i < answer.length + 12; i += 12) steps.push(() => this.update(final!.id, { content: answer.slice(0, i) }))
    steps.push(() => {
      this.update(final!.id, { status: 'completed', usage: { inputTokens: 412, outputTokens: 230, totalTokens: 642 } })
      this.busy(chatId, false)
    })
    let i = 0
    const tick = () => {
      if (i >= steps.length) return
      steps[i++]()
      setTimeout(tick, this.chunkDelay)
    }
    setTimeout(tick, this.chunkDelay)
    return { success: true }
  }
}

const DEMO_ANSWER = [
  '## Binary search',
  '',
  'Binary search halves the range at every step, so it needs $O(\\log n)$ comparisons:',
  '',
  '$$',
  'T(n) = T\\left(\\frac{n}{2}\\right) + O(1) \\implies T(n) = O(\\log n)',
  '$$',
  '',
  '```ts',
  'export function search(xs: number[], x: number): number {',
  '  let lo = 0, hi = xs.length - 1',
  '  while (lo <= hi) {',
  '    const mid = (lo + hi) >> 1',
  '    if (xs[mid] === x) return mid',
  '    if (xs[mid] < x) lo = mid + 1',
  '    else hi = mid - 1',
  '  }',
  '  return -1',
  '}',
  '```',
  '',
  '| Input size | Steps |',
  '|---|---|',
  '| 1,000 | 10 |',
  '| 1,000,000 | 20 |',
  '',
  'See [the article](https://en.wikipedia.org/wiki/Binary_search) for more.',
].join('\n')

function swatch(id: number): string {
  const hue = (Number(id) * 67) % 360
  return `<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96"><rect width="96" height="96" fill="hsl(${hue} 60% 70%)"/></svg>`
}

export function installFakeMessages(core: FakeCore): FakeMessageFeed {
  return new FakeMessageFeed(core)
}

/** Conversations for the dev server: a showcase of every message kind, and a long one. */
export function seedFakeMessages(feed: FakeMessageFeed, core: FakeCore): void {
  const chats = core.chatData
  const now = Date.now()
  const show = chats.addChat({ short: 'Markdown showcase', time: now - 600_000, lastMsgTime: now - 600_000, model: 'llama3.2:3b', provider: 'ollama' })
  let t = now - 600_000
  feed.add({ chatId: show.id, role: 'user', content: ['Show me what you can render', { type: 'image', imageId: 3, alt: 'sketch.png', mimeType: 'image/png' }], timestamp: t++ })
  feed.add({ chatId: show.id, role: 'assistant', content: '', thinkContent: 'Listing the features.', timestamp: t++, status: 'completed', model: 'llama3.2:3b' })
  feed.add({
    chatId: show.id,
    role: 'tool',
    content: '**Tool**: fetchWeb',
    timestamp: t++,
    toolInvocation: { toolCallId: 'c1', toolName: 'fetchWeb', input: {}, output: { type: 'text', value: 'ok' } },
  })
  feed.add({
    chatId: show.id,
    role: 'assistant',
    content: DEMO_ANSWER + '\n\n> Raw HTML such as <b>this</b> is never rendered.\n\n![diagram](https://example.com/diagram.png)\n\n```html\n<button onclick="this.textContent=\'clicked\'">Click me</button>\n```',
    timestamp: t++,
    status: 'completed',
    model: 'llama3.2:3b',
    usage: { inputTokens: 12, outputTokens: 30 },
  })
  feed.add({ chatId: show.id, role: 'user', content: 'And a failure?', timestamp: t++ })
  feed.add({ chatId: show.id, role: 'assistant', content: '', timestamp: t++, status: 'error', errorMsg: 'HTTP 401: invalid API key', model: 'gpt-4o-mini' })

  const long = chats.addChat({ short: 'Long conversation (2,000 messages)', time: now - 7_200_000, lastMsgTime: now - 7_200_000 })
  let ts = now - 7_200_000 - 4000 * 1000
  for (let i = 0; i < 1000; i++) {
    feed.add({ chatId: long.id, role: 'user', content: `Question ${i + 1}: how does step ${i + 1} work?`, timestamp: ts++ })
    feed.add({
      chatId: long.id,
      role: 'assistant',
      content: `Step **${i + 1}** works like this:\n\n- first item\n- second item with \`code\`\n\n\`\`\`js\nconsole.log(${i + 1})\n\`\`\``,
      timestamp: ts++,
      status: 'completed',
      model: 'llama3.2:3b',
    })
  }
  chats.changed()
}
