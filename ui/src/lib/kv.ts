// Synchronous mirror of the core's key-value store. Loaded once before the app mounts;
// writes land here at once and then travel to the core, which tells every window.
import { getBridge, type BridgeClient } from '../bridge'
import { createLogger } from './logger'

const log = createLogger('KvStore')

type KeyListener = (value: string | null) => void

export class KvMirror {
  private readonly map = new Map<string, string>()
  private readonly listeners = new Map<string, Set<KeyListener>>()
  private readonly clearedListeners = new Set<() => void>()
  // Our writes still in flight per key, and the newest value the core announced meanwhile:
  // echoes of our own earlier writes must not roll the local value back.
  private readonly inFlight = new Map<string, number>()
  private readonly heldRemote = new Map<string, string | null>()
  private bridge: BridgeClient | null = null
  private unsubs: (() => void)[] = []

  /**
   * Fetches every entry and follows the core's change notifications. With `initial` (the
   * entries the first document carried) it starts from those at once and re-reads in the
   * background what changed before the core's notifications reached this page.
   */
  async load(bridge: BridgeClient = getBridge(), initial?: Record<string, string>): Promise<void> {
    this.detach()
    this.bridge = bridge
    this.unsubs.push(
      bridge.on('kv.changed', (p: { key: string; value: string | null }) => this.remoteChange(p.key, p.value)),
      bridge.on('kv.cleared', () => this.remoteCleared()),
      bridge.onEvent('reconnected', () => {
        this.refresh().catch((err) => log.warn('Failed to re-read the key-value store:', err))
      }),
    )
    if (initial) {
      this.map.clear()
      for (const [k, v] of Object.entries(initial)) this.map.set(k, v)
      this.refresh().catch((err) => log.warn('Failed to re-read the key-value store:', err))
      return
    }
    const { entries } = await bridge.call<{ entries: Record<string, string> }>('kv.getAll')
    this.map.clear()
    for (const [k, v] of Object.entries(entries ?? {})) this.map.set(k, v)
  }

  /** Re-reads everything (after a reconnect) and tells listeners what changed. */
  async refresh(): Promise<void> {
    if (!this.bridge) return
    const { entries } = await this.bridge.call<{ entries: Record<string, string> }>('kv.getAll')
    const next = new Map(Object.entries(entries ?? {}))
    for (const key of new Set([...this.map.keys(), ...next.keys()])) {
      if (this.inFlight.get(key)) continue
      const value = next.get(key) ?? null
      if ((this.map.get(key) ?? null) !== value) this.apply(key, value)
    }
  }

  detach(): void {
    for (const u of this.unsubs) u()
    this.unsubs = []
  }

  get(key: string): string | null {
    return this.map.get(key) ?? null
  }

  has(key: string): boolean {
    return this.map.has(key)
  }

  keys(): string[] {
    return [...this.map.keys()]
  }

  /** Writes a value (null removes the key). Listeners of the key hear about it at once. */
  set(key: string, value: string | null): void {
    if (this.get(key) === value && !this.inFlight.get(key)) return
    this.apply(key, value)
    const bridge = this.bridge
    if (!bridge) return
    this.inFlight.set(key, (this.inFlight.get(key) ?? 0) + 1)
    bridge
      .call<{ success: boolean; error?: string }>('kv.set', { key, value })
      .then((res) => {
        if (res && res.success === false) log.error('Failed to write', key + ':', res.error ?? 'unknown error')
      })
      .catch((err) => log.error('Failed to write', key + ':', err))
      .finally(() => this.settle(key))
  }

  remove(key: string): void {
    this.set(key, null)
  }

  /** Clears the whole store in the core; every window hears kv.cleared. */
  async clear(): Promise<void> {
    this.remoteCleared()
    await this.bridge?.call('kv.clear')
  }

  subscribe(key: string, listener: KeyListener): () => void {
    let set = this.listeners.get(key)
    if (!set) this.listeners.set(key, (set = new Set()))
    set.add(listener)
    return () => set!.delete(listener)
  }

  onCleared(listener: () => void): () => void {
    this.clearedListeners.add(listener)
    return () => this.clearedListeners.delete(listener)
  }

  private settle(key: string): void {
    const n = (this.inFlight.get(key) ?? 1) - 1
    if (n > 0) {
      this.inFlight.set(key, n)
      return
    }
    this.inFlight.delete(key)
    if (this.heldRemote.has(key)) {
      const value = this.heldRemote.get(key)!
      this.heldRemote.delete(key)
      if (this.get(key) !== value) this.apply(key, value)
    }
  }

  private remoteChange(key: string, value: string | null): void {
    if (this.inFlight.get(key)) {
      this.heldRemote.set(key, value)
      return
    }
    if (this.get(key) !== value) this.apply(key, value)
  }

  private remoteCleared(): void {
    this.map.clear()
    this.heldRemote.clear()
    for (const l of [...this.clearedListeners]) l()
  }

  private apply(key: string, value: string | null): void {
    if (value === null) this.map.delete(key)
    else this.map.set(key, value)
    for (const l of [...(this.listeners.get(key) ?? [])]) {
      try {
        l(value)
      } catch (err) {
        log.error('Listener of', key, 'failed:', err)
      }
    }
  }
}

export const kv = new KvMirror()
