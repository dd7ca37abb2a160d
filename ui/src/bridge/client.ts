// JSON-RPC 2.0 client over one transport. Calls made while the channel is down wait in an
// outbox; calls in flight when it drops fail, since the core may or may not have run them.
import type { Transport } from './transport'

export class RpcError extends Error {
  constructor(
    message: string,
    readonly code: number,
    readonly data?: unknown,
  ) {
    super(message)
    this.name = 'RpcError'
  }
}

/** Code used when the channel dropped before an answer came back. */
export const DISCONNECTED = -32000

type NotificationHandler = (params: any) => void
export type BridgeEvent = 'connected' | 'disconnected' | 'reconnected' | 'refused'

interface Pending {
  method: string
  resolve(value: unknown): void
  reject(err: Error): void
}

export class BridgeClient {
  private nextId = 1
  private readonly pending = new Map<number, Pending>()
  private outbox: { id: number; text: string }[] = []
  private readonly handlers = new Map<string, Set<NotificationHandler>>()
  private readonly eventHandlers = new Map<BridgeEvent, Set<() => void>>()
  private connected = false
  private everConnected = false
  private started = false
  private resolveFirstOpen!: () => void
  /** Settles when the channel first opens. */
  readonly opened: Promise<void> = new Promise((r) => (this.resolveFirstOpen = r))

  constructor(private readonly transport: Transport) {}

  get isConnected(): boolean {
    return this.connected
  }

  /** Whether the channel has been open at least once. */
  get hasConnected(): boolean {
    return this.everConnected
  }

  start(): void {
    if (this.started) return
    this.started = true
    this.transport.connect({
      open: () => this.handleOpen(),
      message: (text) => this.handleMessage(text),
      close: () => this.handleClose(),
      refused: () => {
        if (!this.connected) this.emit('refused')
      },
    })
  }

  call<T = any>(method: string, params?: unknown): Promise<T> {
    const id = this.nextId++
    const frame: Record<string, unknown> = { jsonrpc: '2.0', id, method }
    if (params !== undefined) frame.params = params
    const text = JSON.stringify(frame)
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { method, resolve: resolve as (v: unknown) => void, reject })
      if (!this.connected || !this.transport.send(text)) this.outbox.push({ id, text })
    })
  }

  /** Subscribes to a notification; returns the unsubscribe function. */
  on(method: string, handler: NotificationHandler): () => void {
    let set = this.handlers.get(method)
    if (!set) this.handlers.set(method, (set = new Set()))
    set.add(handler)
    return () => set!.delete(handler)
  }

  onEvent(event: BridgeEvent, handler: () => void): () => void {
    let set = this.eventHandlers.get(event)
    if (!set) this.eventHandlers.set(event, (set = new Set()))
    set.add(handler)
    return () => set!.delete(handler)
  }

  private emit(event: BridgeEvent): void {
    for (const h of [...(this.eventHandlers.get(event) ?? [])]) {
      try {
        h()
      } catch (err) {
        console.error(`[Bridge] ${event} handler failed:`, err)
      }
    }
  }

  private handleOpen(): void {
    this.connected = true
    const queued = this.outbox
    this.outbox = []
    for (const item of queued) {
      if (!this.pending.has(item.id)) continue
      if (!this.transport.send(item.text)) this.outbox.push(item)
    }
    const first = !this.everConnected
    this.everConnected = true
    this.emit('connected')
    if (first) this.resolveFirstOpen()
    else this.emit('reconnected')
  }

  private handleClose(): void {
    this.connected = false
    const waiting = new Set(this.outbox.map((i) => i.id))
    for (const [id, p] of [...this.pending]) {
      if (waiting.has(id)) continue
      this.pending.delete(id)
      p.reject(new RpcError(`Connection lost before ${p.method} answered`, DISCONNECTED))
    }
    this.emit('disconnected')
  }

  private handleMessage(text: string): void {
    let frame: unknown
    try {
      frame = JSON.parse(text)
    } catch {
      console.error('[Bridge] Dropped a frame that is not JSON')
      return
    }
    for (const f of Array.isArray(frame) ? frame : [frame]) this.dispatch(f)
  }

  private dispatch(frame: any): void {
    if (!frame || typeof frame !== 'object') return
    if (typeof frame.method === 'string' && (frame.id === undefined || frame.id === null)) {
      for (const h of [...(this.handlers.get(frame.method) ?? [])]) {
        try {
          h(frame.params ?? {})
        } catch (err) {
          console.error(`[Bridge] Handler of ${frame.method} failed:`, err)
        }
      }
      return
    }
    if (typeof frame.id !== 'number') return
    const p = this.pending.get(frame.id)
    if (!p) return
    this.pending.delete(frame.id)
    if (frame.error) {
      const e = frame.error
      p.reject(new RpcError(String(e.message ?? 'Unknown error'), Number(e.code ?? -32603), e.data))
    } else {
      p.resolve(frame.result)
    }
  }
}
