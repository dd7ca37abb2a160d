// An in-memory stand-in for the core, speaking the bridge's JSON-RPC over a fake transport.
// Unit tests use it, and `VITE_ZV_FAKE_CORE=1 npm run dev` runs the interface without the
// program. It implements only the foundation methods.
import type { Transport, TransportEvents } from '../bridge/transport'
import { placeholderSettings, type SettingsRecord } from '../stores/settingsTypes'
import { FakeChats, seedFakeChats } from './fakeChats'
import { installFakeMessages, seedFakeMessages, type FakeMessageFeed } from './fakeMessages'
import { installFakeProviders, type FakeProviderOptions } from './fakeProviders'

const SETTINGS_KEY = 'zentrova:settings:state'
export const FAKE_REMOTE_IMAGE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='

type Handler = (params: any) => unknown

export class FakeCore {
  readonly kv = new Map<string, string>()
  readonly calls: { method: string; params: any }[] = []
  readonly logs: { level: number; message: string }[] = []
  private readonly clients = new Set<FakeTransport>()
  readonly handlers = new Map<string, Handler>()
  /** Conversations, providers, tools and images (fakeChats.ts). */
  readonly chatData: FakeChats
  /** Live message lists and message actions (fakeMessages.ts). */
  readonly messageFeed: FakeMessageFeed
  /** The fake provider service's knobs (what the fake Ollama and model services answer). */
  readonly providers: { options: FakeProviderOptions }

  /** `persistTo` keeps the entries across page loads (for the dev server). */
  constructor(
    initial: Record<string, string> = {},
    private readonly persistTo?: Storage,
  ) {
    const saved = persistTo?.getItem('zv-fake-core')
    for (const [k, v] of Object.entries(saved ? (JSON.parse(saved) as Record<string, string>) : initial)) this.kv.set(k, v)
    this.handlers.set('app.info', () => ({ version: '3.0.0', platform: 'linux', isDesktop: false, dataDir: '/tmp/zv', tempDir: '/tmp' }))
    this.handlers.set('app.ready', () => ({ success: true }))
    this.handlers.set('kv.getAll', () => ({ entries: Object.fromEntries(this.kv) }))
    this.handlers.set('kv.set', (p) => {
      this.writeKv(p.key, p.value)
      return { success: true }
    })
    this.handlers.set('kv.clear', () => {
      this.kv.clear()
      this.save()
      this.broadcast('kv.cleared', {})
      return { success: true }
    })
    this.handlers.set('settings.get', () => ({ settings: this.settings() }))
    this.handlers.set('settings.set', (p) => {
      const next = { ...this.settings(), [p.key]: p.value }
      this.writeKv(SETTINGS_KEY, JSON.stringify(next))
      this.broadcast('settings.changed', { settings: next })
      return { success: true, settings: next }
    })
    this.handlers.set('log.write', (p) => {
      this.logs.push(p)
      this.broadcast('log.record', p)
      return { success: true }
    })
    // Remote images come back as a data: address (a 1x1 PNG for every web address).
    this.handlers.set('imageCache.load', (p) =>
      /^https?:\/\/\S+$/i.test(p?.url ?? '')
        ? { success: true, mimeType: 'image/png', dataUrl: FAKE_REMOTE_IMAGE }
        : { success: false, error: 'Only http and https image addresses can be loaded' },
    )
    this.providers = installFakeProviders(this)
    this.chatData = new FakeChats(this)
    this.messageFeed = installFakeMessages(this)
    if (persistTo) seedFakeChats(this.chatData, this)
    if (persistTo) seedFakeMessages(this.messageFeed, this)
  }

  settings(): SettingsRecord {
    const text = this.kv.get(SETTINGS_KEY)
    return { ...placeholderSettings(''), ...(text ? JSON.parse(text) : {}) }
  }

  writeKv(key: string, value: string | null): void {
    if (value === null) this.kv.delete(key)
    else this.kv.set(key, value)
    this.save()
    this.broadcast('kv.changed', { key, value })
  }

  private save(): void {
    this.persistTo?.setItem('zv-fake-core', JSON.stringify(Object.fromEntries(this.kv)))
  }

  broadcast(method: string, params: unknown): void {
    for (const c of this.clients) c.deliver(JSON.stringify({ jsonrpc: '2.0', method, params }))
  }

  transport(): FakeTransport {
    return new FakeTransport(this)
  }

  attach(t: FakeTransport): void {
    this.clients.add(t)
  }

  detach(t: FakeTransport): void {
    this.clients.delete(t)
  }

  handle(t: FakeTransport, text: string): void {
    const req = JSON.parse(text)
    this.calls.push({ method: req.method, params: req.params })
    const h = this.handlers.get(req.method)
    let frame: unknown
    if (!h) frame = { jsonrpc: '2.0', id: req.id, error: { code: -32601, message: `Unknown method ${req.method}` } }
    else {
      try {
        const result = h(req.params ?? {})
        if (result instanceof Promise) {
          // A handler may hold its answer back (to show a pending state).
          void result.then(
            (value) => t.deliver(JSON.stringify({ jsonrpc: '2.0', id: req.id, result: value })),
            (err) => t.deliver(JSON.stringify({ jsonrpc: '2.0', id: req.id, error: { code: -32603, message: String(err) } })),
          )
          return
        }
        frame = { jsonrpc: '2.0', id: req.id, result }
      } catch (err) {
        frame = { jsonrpc: '2.0', id: req.id, error: { code: -32603, message: String(err) } }
      }
    }
    t.deliver(JSON.stringify(frame))
  }
}

/** Delivers asynchronously, like a real channel. */
export class FakeTransport implements Transport {
  private events: TransportEvents | null = null
  private open = false

  constructor(private readonly core: FakeCore) {}

  connect(events: TransportEvents): void {
    this.events = events
    this.reopen()
  }

  reopen(): void {
    this.core.attach(this)
    this.open = true
    queueMicrotask(() => this.events?.open())
  }

  drop(): void {
    this.core.detach(this)
    this.open = false
    this.events?.close()
  }

  send(text: string): boolean {
    if (!this.open) return false
    queueMicrotask(() => this.core.handle(this, text))
    return true
  }

  deliver(text: string): void {
    if (this.open) queueMicrotask(() => this.events?.message(text))
  }

  close(): void {
    this.drop()
  }
}
