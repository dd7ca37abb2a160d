// Transports carry JSON-RPC frames (one JSON text each) between the page and the core.

export interface TransportEvents {
  open(): void
  message(text: string): void
  close(): void
  /** The server answers but no longer accepts this page (it restarted with another token). */
  refused?(): void
}

export interface Transport {
  /** Starts connecting; events fire from then on. */
  connect(events: TransportEvents): void
  /** Sends one frame; false when the channel is not open. */
  send(text: string): boolean
  /** Closes for good (no reconnect). */
  close(): void
}

interface WebkitHost {
  webkit?: { messageHandlers?: { zentrova?: { postMessage(text: string): void } } }
  __zentrovaReceive?: (text: string) => void
}

export function hasDesktopHost(win: unknown = globalThis): boolean {
  return typeof (win as WebkitHost).webkit?.messageHandlers?.zentrova?.postMessage === 'function'
}

/** The desktop window's script-message channel; always open. */
export class DesktopTransport implements Transport {
  constructor(private readonly win: WebkitHost = globalThis as unknown as WebkitHost) {}

  connect(events: TransportEvents): void {
    this.win.__zentrovaReceive = (text: string) => events.message(text)
    events.open()
  }

  send(text: string): boolean {
    const handler = this.win.webkit?.messageHandlers?.zentrova
    if (!handler) return false
    handler.postMessage(text)
    return true
  }

  close(): void {
    delete this.win.__zentrovaReceive
  }
}

export interface WebSocketLike {
  readyState: number
  onopen: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  onclose: ((ev: unknown) => void) | null
  onerror: ((ev: unknown) => void) | null
  send(text: string): void
  close(): void
}

export interface WebSocketTransportOptions {
  url: string
  createSocket?: (url: string) => WebSocketLike
  /** Delays between reconnect attempts, in ms; the last repeats. */
  backoff?: readonly number[]
  setTimer?: (fn: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
  /**
   * After an attempt that never opened: whether the server is up but refuses this page's
   * sign-in. A browser does not tell a WebSocket why its upgrade failed, so this asks over HTTP.
   */
  probeRefused?: () => Promise<boolean>
}

const OPEN = 1

/** Serve mode: a WebSocket to /rpc that reconnects with growing delays when it drops. */
export class WebSocketTransport implements Transport {
  private socket: WebSocketLike | null = null
  private events: TransportEvents | null = null
  private attempt = 0
  private timer: unknown = null
  private closed = false
  private readonly opts: Required<WebSocketTransportOptions>

  constructor(options: WebSocketTransportOptions) {
    this.opts = {
      createSocket: (url) => new WebSocket(url) as unknown as WebSocketLike,
      backoff: [250, 500, 1000, 2000, 4000, 8000],
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      probeRefused: () => probeRefused(httpUrlOf(options.url)),
      ...options,
    }
  }

  connect(events: TransportEvents): void {
    this.events = events
    this.closed = false
    this.open()
  }

  private open(): void {
    if (this.closed) return
    let socket: WebSocketLike
    try {
      socket = this.opts.createSocket(this.opts.url)
    } catch {
      this.scheduleReconnect()
      return
    }
    this.socket = socket
    let wasOpen = false
    socket.onopen = () => {
      wasOpen = true
      this.attempt = 0
      this.events?.open()
    }
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.events?.message(ev.data)
    }
    socket.onerror = () => {
      // onclose follows and handles the reconnect.
    }
    socket.onclose = () => {
      if (this.socket !== socket) return
      this.socket = null
      if (wasOpen) this.events?.close()
      else void this.checkRefused()
      this.scheduleReconnect()
    }
  }

  private async checkRefused(): Promise<void> {
    let refused = false
    try {
      refused = await this.opts.probeRefused()
    } catch {
      return
    }
    // Still trying: a reconnect that succeeded meanwhile (say, after signing in again in
    // another tab) makes the answer stale.
    if (refused && !this.closed && this.socket?.readyState !== OPEN) this.events?.refused?.()
  }

  private scheduleReconnect(): void {
    if (this.closed || this.timer !== null) return
    const { backoff } = this.opts
    const delay = backoff[Math.min(this.attempt, backoff.length - 1)]
    this.attempt++
    this.timer = this.opts.setTimer(() => {
      this.timer = null
      this.open()
    }, delay)
  }

  send(text: string): boolean {
    if (!this.socket || this.socket.readyState !== OPEN) return false
    this.socket.send(text)
    return true
  }

  close(): void {
    this.closed = true
    if (this.timer !== null) this.opts.clearTimer(this.timer)
    this.timer = null
    const s = this.socket
    this.socket = null
    s?.close()
  }
}

/** The http(s) address of a ws(s) one. */
export function httpUrlOf(wsUrl: string): string {
  return wsUrl.replace(/^ws(s?):/i, 'http$1:')
}

/** True when the server answers `url` with 401: it is up but does not accept this page's cookie. */
async function probeRefused(url: string): Promise<boolean> {
  try {
    const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' })
    return res.status === 401
  } catch {
    return false // not answering at all: still down
  }
}

/** The /rpc address on the page's own origin, ws: or wss: by the page's protocol. */
export function rpcUrl(loc: { protocol: string; host: string } = location): string {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/rpc`
}
