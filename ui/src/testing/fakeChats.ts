// The fake core's conversations, providers, tools and images: enough of the storage, engine
// and provider methods for the chat screens to run in tests and in `VITE_ZV_FAKE_CORE=1`.
import type { FakeCore } from './fakeCore'
import type { ModelCheck } from '../api/chats'

interface FakeChat {
  id: string
  short: string
  time: number
  updated: number
  lastMsgPreview?: string
  lastMsgTime?: number
  messageCount?: number
  pinned?: boolean
  knowledgeBasePath?: string
  [field: string]: unknown
}

interface FakeMessage {
  id: string
  chatId: string
  role: string
  content: unknown
  timestamp: number
  status?: string
}

/** What the fake provider service (fakeProviders.ts) hands out. */
interface ProviderSnapshot {
  key: string
  displayName?: string
  isActive?: boolean
  hasApiKey?: boolean
  effectiveBaseUrl?: string
  selectedModels?: string[]
}

const UPDATABLE = [
  'short',
  'lastMsgPreview',
  'messageCount',
  'pinned',
  'systemPrompt',
  'historyMsgCount',
  'temperature',
  'maxTokens',
  'topP',
  'frequencyPenalty',
  'memoryTable',
  'model',
  'provider',
  'reasoningStrength',
]

const TOOL_IDS = [
  'searchWeb',
  'fetchWeb',
  'knowledgeBase_list',
  'knowledgeBase_read',
  'knowledgeBase_search',
  'chatHistory_search',
  'chatHistory_getMessages',
  'chatHistory_listChats',
]

let counter = 0
function uuid(): string {
  counter++
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `fake-${Date.now()}-${counter}`
}

function activity(c: FakeChat): number {
  return c.lastMsgTime || c.time || 0
}

export class FakeChats {
  readonly chats = new Map<string, FakeChat>()
  readonly messages: FakeMessage[] = []
  readonly images = new Map<number, { name: string; mimeType: string }>()
  readonly tools = TOOL_IDS.map((id) => ({ id, name: id, enabled: false }))
  defaults = { systemPrompt: '', reasoningStrength: 'default', historyMsgCount: 10 }
  private readonly subscriptions = new Set<number>()
  private nextSubscription = 1
  private nextImage = 1
  /** What chat.modelConfig says a model can do (the core decides it; tests set what they need). */
  readonly modelCapabilities = new Map<string, { images: 'supported' | 'unsupported' | 'unknown'; reasoning: boolean }>()
  /** Milliseconds a fake answer keeps the conversation busy. */
  answerDelay = 0
  /** Set to make the next calls of a method fail with this text. */
  readonly failures = new Map<string, string>()

  constructor(private readonly core: FakeCore) {
    const h = core.handlers
    const guard = (method: string, fn: (p: any) => unknown) =>
      h.set(method, (p) => {
        const failure = this.failures.get(method)
        if (failure !== undefined) return { success: false, error: failure }
        return fn(p)
      })

    guard('chats.subscribe', () => {
      const id = this.nextSubscription++
      this.subscriptions.add(id)
      // Like the core: the first list follows as a notification.
      queueMicrotask(() => core.broadcast('chats.changed', { subscription: id, reset: true, rows: this.list() }))
      return { success: true, subscription: id }
    })
    h.set('chats.unsubscribe', (p) => {
      this.subscriptions.delete(p.subscription)
      return { success: true }
    })
    guard('chats.search', (p) => {
      const needle = String(p.query ?? '').trim().toLowerCase()
      if (!needle) return { results: [], stats: { searchTime: 0 } }
      const hits = this.list().filter(
        (c) =>
          [c.short, c.lastMsgPreview].some((s) => typeof s === 'string' && s.toLowerCase().includes(needle)) ||
          this.messages.some((m) => m.chatId === c.id && typeof m.content === 'string' && m.content.toLowerCase().includes(needle)),
      )
      return { results: hits.slice(0, p.limit ?? 50).map((chat) => ({ chat })), stats: { searchTime: 1.25 } }
    })
    guard('chats.create', (p) => ({ success: true, chat: this.summary(this.addChat({ short: p.title ?? '' })) }))
    guard('chats.get', (p) => {
      const c = this.chats.get(p.id)
      return c ? { success: true, chat: this.summary(c) } : { success: false, error: `聊天不存在: ${p.id}` }
    })
    guard('chats.update', (p) => {
      const c = this.chats.get(p.id)
      if (!c) return { success: false, error: `聊天不存在: ${p.id}` }
      for (const k of UPDATABLE) if (p.changes && p.changes[k] !== undefined) c[k] = p.changes[k]
      const folder = p.changes?.knowledgeBasePath
      if (folder === null || folder === '') delete c.knowledgeBasePath
      else if (typeof folder === 'string') c.knowledgeBasePath = folder
      c.updated = Date.now()
      this.changed()
      return { success: true }
    })
    guard('chats.delete', (p) => {
      this.chats.delete(p.id)
      for (let i = this.messages.length - 1; i >= 0; i--) if (this.messages[i].chatId === p.id) this.messages.splice(i, 1)
      this.changed()
      return { success: true }
    })
    // Which chat comes next is the core's rule (contract tests); here, any other one.
    guard('chats.nextActive', (p) => {
      const other = [...this.chats.values()].find((c) => c.id !== p.id)
      return { success: true, nextActiveChatId: other?.id ?? '0' }
    })
    guard('chatDefaults.get', () => ({ success: true, defaults: { ...this.defaults } }))
    guard('chatDefaults.set', (p) => {
      this.defaults = { ...this.defaults, ...(p.defaults ?? {}) }
      return { success: true, defaults: { ...this.defaults } }
    })
    guard('chats.getKnowledgeBasePath', (p) => ({ success: true, path: this.chats.get(p.chatId)?.knowledgeBasePath ?? null }))
    guard('messages.list', (p) => ({
      success: true,
      messages: this.messages.filter((m) => m.chatId === p.chatId).map(({ chatId: _c, ...m }) => m),
    }))

    // The engine's conversation operations.
    guard('chat.create', (p) => {
      const chat = this.addChat({ short: p.title ?? '' })
      if (p.pendingKnowledgeBasePath) chat.knowledgeBasePath = p.pendingKnowledgeBasePath
      return { success: true, chat: this.summary(chat) }
    })
    guard('chat.update', (p) => {
      const c = this.chats.get(p.id)
      if (!c) return { success: false, error: `聊天不存在: ${p.id}` }
      for (const k of UPDATABLE) {
        const v = p.changes?.[k]
        if (v === null && ['temperature', 'maxTokens', 'topP', 'frequencyPenalty'].includes(k)) delete c[k]
        else if (v !== undefined) c[k] = v
      }
      c.updated = Date.now()
      this.changed()
      return { success: true }
    })
    guard('chat.deleteAndFindNext', (p) => {
      h.get('chats.delete')!({ id: p.id })
      const next = h.get('chats.nextActive')!({ id: p.id }) as { nextActiveChatId: string }
      return { success: true, deletedChatId: p.id, nextActiveChatId: next.nextActiveChatId }
    })
    guard('chat.modelConfig', (p) => this.modelCheck(p.chatId))
    // Sends go through "engine.send" so the message feed's stand-in can take them over.
    guard('chat.send', (p) => h.get('engine.send')!({ chatId: p.chatId, content: p.prompt }))
    guard('chat.stop', (p) => {
      this.setBusy(p.chatId, false)
      return { success: true, stopped: 1 }
    })
    guard('tools.setManyEnabled', (p) => h.get('tools.setEnabled')!({ ids: p.ids, enabled: p.enabled }))
    guard('memory.setEnabled', (p) => {
      const key = 'zentrova:memory:state'
      const text = core.kv.get(key)
      const state = text ? JSON.parse(text) : { content: '', lastUpdated: null, isGenerating: false, memoryEnabled: true }
      core.writeKv(key, JSON.stringify({ ...state, memoryEnabled: !!p.enabled }))
      return { success: true }
    })
    guard('engine.getCurrentModelConfig', (p) => this.modelCheck(p.chatId))
    guard('engine.send', (p) => this.send(p.chatId, p.content))
    guard('engine.stop', (p) => {
      this.setBusy(p.chatId, false)
      return { success: true }
    })

    guard('tools.list', () => ({ tools: this.tools.map((t) => ({ ...t })) }))
    guard('tools.setEnabled', (p) => {
      const ids: string[] = Array.isArray(p.ids) ? p.ids : [p.id]
      for (const t of this.tools) if (ids.includes(t.id)) t.enabled = !!p.enabled
      core.broadcast('tools.changed', { tools: this.tools.map((t) => ({ ...t })) })
      return { success: true }
    })

    guard('images.add', (p) => {
      const id = this.nextImage++
      this.images.set(id, { name: p.name, mimeType: p.mimeType })
      return { success: true, id }
    })
    guard('images.delete', (p) => {
      this.images.delete(p.id)
      return { success: true }
    })
  }

  list(): FakeChat[] {
    return [...this.chats.values()]
      .sort((a, b) => activity(b) - activity(a) || b.updated - a.updated)
      .map((c) => this.summary(c))
  }

  summary(c: FakeChat): FakeChat {
    const { updated: _u, knowledgeBasePath: _k, ...rest } = c
    return { lastMsgPreview: '', messageCount: 0, pinned: false, reasoningStrength: 'default', ...rest, title: rest.short } as unknown as FakeChat
  }

  addChat(fields: Partial<FakeChat> = {}): FakeChat {
    const now = Date.now()
    const chat: FakeChat = { id: uuid(), short: '', time: now, updated: now, ...this.defaultsForNew(), ...fields }
    this.chats.set(chat.id, chat)
    this.changed()
    return chat
  }

  addMessage(chatId: string, role: string, content: unknown, timestamp = Date.now()): FakeMessage {
    const m = { id: uuid(), chatId, role, content, timestamp, status: 'completed' }
    this.messages.push(m)
    const chat = this.chats.get(chatId)
    if (chat) {
      chat.lastMsgTime = timestamp
      chat.lastMsgPreview = typeof content === 'string' ? content.slice(0, 20) : '[多媒体消息]'
      chat.messageCount = this.messages.filter((x) => x.chatId === chatId).length
      this.changed()
    }
    return m
  }

  private defaultsForNew(): Partial<FakeChat> {
    const s = this.core.settings() as unknown as Record<string, string>
    return {
      systemPrompt: this.defaults.systemPrompt,
      reasoningStrength: this.defaults.reasoningStrength,
      historyMsgCount: this.defaults.historyMsgCount,
      model: s.currentModel || 'gpt-4o-mini',
      provider: s.currentProvider || 'openai',
    }
  }

  private modelCheck(chatId: string): ModelCheck {
    const s = this.core.settings() as unknown as Record<string, string>
    const chat = chatId === '0' ? null : this.chats.get(chatId)
    const model = chat ? (chat.model as string) : s.currentModel
    const providerKey = chat ? (chat.provider as string) : s.currentProvider
    if (!model || !providerKey) return { success: false, reason: 'noModel', error: '请先前往设置页面配置 AI 模型和服务商。' }
    const list = (this.core.handlers.get('providers.list')?.({}) as { providers?: ProviderSnapshot[] } | undefined)?.providers ?? []
    const provider = list.find((p) => p.key === providerKey)
    // The rest of the check (keys, addresses, chosen models) is the core's: contract tests.
    if (!provider || provider.isActive === false) return { success: false, reason: 'providerInactive', error: `供应商 ${providerKey} 不可用` }
    const capabilities = this.modelCapabilities.get(model) ?? { images: 'unknown', reasoning: false }
    return { success: true, model, provider: providerKey, capabilities }
  }

  private send(chatId: string, content: unknown): { success: boolean; error?: string } {
    if (!this.chats.has(chatId)) return { success: false, error: `聊天不存在: ${chatId}` }
    this.addMessage(chatId, 'user', content)
    this.setBusy(chatId, true)
    const finish = () => {
      const text = typeof content === 'string' ? content : Array.isArray(content) ? content.filter((x) => typeof x === 'string').join(' ') : ''
      this.addMessage(chatId, 'assistant', `You said: ${text || '[Image]'}`)
      const chat = this.chats.get(chatId)
      if (chat && !chat.short) {
        chat.short = text.slice(0, 20) || 'Image'
        chat.updated = Date.now()
        this.changed()
      }
      this.setBusy(chatId, false)
    }
    if (this.answerDelay > 0) setTimeout(finish, this.answerDelay)
    else queueMicrotask(finish)
    return { success: true }
  }

  private readonly busy = new Set<string>()
  private setBusy(chatId: string, busy: boolean): void {
    if (busy) this.busy.add(chatId)
    else this.busy.delete(chatId)
    this.core.broadcast('chat.busyChanged', { chatIds: [...this.busy] })
  }

  /** Tells every subscriber the new list. */
  changed(): void {
    if (this.subscriptions.size === 0) return
    const chats = this.list()
    for (const subscription of this.subscriptions) this.core.broadcast('chats.changed', { subscription, reset: true, rows: chats })
  }
}

/** A small set of conversations for the dev server. */
export function seedFakeChats(chats: FakeChats, core: FakeCore): void {
  const ollama = (core.handlers.get('providers.list')?.({}) as { providers?: ProviderSnapshot[] } | undefined)?.providers?.find((p) => p.key === 'ollama')
  if (ollama && !(ollama.selectedModels ?? []).length) {
    for (const model of ['llama3.2:3b', 'qwen2.5:7b']) core.handlers.get('providers.addModel')?.({ key: 'ollama', model })
  }
  const s = core.settings() as unknown as Record<string, string>
  if (!s.currentProvider || !s.currentModel) {
    core.writeKv('zentrova:settings:state', JSON.stringify({ ...s, currentProvider: 'ollama', currentModel: 'llama3.2:3b' }))
  }
  const day = 24 * 60 * 60 * 1000
  const now = Date.now()
  const a = chats.addChat({ short: 'Rust lifetimes explained', time: now - 2 * 3600_000, pinned: true, model: 'llama3.2:3b', provider: 'ollama' })
  chats.addMessage(a.id, 'user', 'Explain lifetimes in Rust', now - 2 * 3600_000)
  chats.addMessage(a.id, 'assistant', 'Lifetimes describe how long references stay valid...', now - 2 * 3600_000 + 5000)
  const b = chats.addChat({ short: 'Trip plan for Kyoto', time: now - 3600_000, model: 'qwen2.5:7b', provider: 'ollama' })
  chats.addMessage(b.id, 'user', 'Plan three days in Kyoto', now - 3600_000)
  chats.addChat({ short: 'SQL window functions', time: now - day - 3600_000, lastMsgTime: now - day - 3600_000 })
  chats.addChat({ short: '周报草稿', time: now - 3 * day, lastMsgTime: now - 3 * day })
  chats.addChat({ short: 'Old brainstorming notes', time: now - 30 * day, lastMsgTime: now - 30 * day })
}
