import { describe, expect, it, vi } from 'vitest'
import { BridgeClient, DISCONNECTED, RpcError } from '../src/bridge/client'
import { DesktopTransport, WebSocketTransport, httpUrlOf, rpcUrl, type Transport, type TransportEvents, type WebSocketLike } from '../src/bridge/transport'

/** A transport the test drives by hand. */
class ScriptedTransport implements Transport {
  events!: TransportEvents
  sent: any[] = []
  open = false
  connect(events: TransportEvents) {
    this.events = events
  }
  up() {
    this.open = true
    this.events.open()
  }
  down() {
    this.open = false
    this.events.close()
  }
  send(text: string) {
    if (!this.open) return false
    this.sent.push(JSON.parse(text))
    return true
  }
  reply(frame: object) {
    this.events.message(JSON.stringify({ jsonrpc: '2.0', ...frame }))
  }
  close() {}
}

function started() {
  const t = new ScriptedTransport()
  const c = new BridgeClient(t)
  c.start()
  return { t, c }
}

describe('BridgeClient', () => {
  it('matches answers to calls by id, in any order', async () => {
    const { t, c } = started()
    t.up()
    const a = c.call('app.info')
    const b = c.call('kv.set', { key: 'k', value: 'v' })
    expect(t.sent).toEqual([
      { jsonrpc: '2.0', id: 1, method: 'app.info' },
      { jsonrpc: '2.0', id: 2, method: 'kv.set', params: { key: 'k', value: 'v' } },
    ])
    t.reply({ id: 2, result: { success: true } })
    t.reply({ id: 1, result: { version: '3.0.0' } })
    await expect(a).resolves.toEqual({ version: '3.0.0' })
    await expect(b).resolves.toEqual({ success: true })
  })

  it('turns JSON-RPC errors into RpcError with the code', async () => {
    const { t, c } = started()
    t.up()
    const p = c.call('nope')
    t.reply({ id: 1, error: { code: -32601, message: 'Method not found' } })
    const err = await p.catch((e) => e)
    expect(err).toBeInstanceOf(RpcError)
    expect(err).toMatchObject({ code: -32601, message: 'Method not found' })
  })

  it('ignores frames that are not JSON, unknown ids and stray answers', async () => {
    const { t, c } = started()
    t.up()
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const p = c.call('x')
    t.events.message('{not json')
    t.reply({ id: 99, result: 1 })
    t.reply({ id: 1, result: 'ok' })
    await expect(p).resolves.toBe('ok')
    expect(errors).toHaveBeenCalledOnce()
  })

  it('delivers notifications to every handler until unsubscribed', () => {
    const { t, c } = started()
    t.up()
    const seen: unknown[] = []
    const off = c.on('kv.changed', (p) => seen.push(['a', p]))
    c.on('kv.changed', (p) => seen.push(['b', p]))
    c.on('other', () => seen.push('wrong'))
    t.reply({ method: 'kv.changed', params: { key: 'k', value: '1' } })
    off()
    t.reply({ method: 'kv.changed', params: { key: 'k', value: '2' } })
    expect(seen).toEqual([
      ['a', { key: 'k', value: '1' }],
      ['b', { key: 'k', value: '1' }],
      ['b', { key: 'k', value: '2' }],
    ])
  })

  it('a throwing handler does not stop the others', () => {
    const { t, c } = started()
    t.up()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: number[] = []
    c.on('n', () => {
      throw new Error('boom')
    })
    c.on('n', () => seen.push(1))
    t.reply({ method: 'n', params: {} })
    expect(seen).toEqual([1])
  })

  it('holds calls made before the channel opens and sends them on open', async () => {
    const { t, c } = started()
    const p = c.call('kv.getAll')
    expect(t.sent).toEqual([])
    t.up()
    expect(t.sent.map((f) => f.method)).toEqual(['kv.getAll'])
    t.reply({ id: 1, result: { entries: {} } })
    await expect(p).resolves.toEqual({ entries: {} })
  })

  it('fails calls in flight when the channel drops, emits reconnected when it returns', async () => {
    const { t, c } = started()
    const events: string[] = []
    for (const e of ['connected', 'disconnected', 'reconnected'] as const) c.onEvent(e, () => events.push(e))
    t.up()
    const inFlight = c.call('slow')
    t.down()
    const err = await inFlight.catch((e) => e)
    expect(err).toMatchObject({ code: DISCONNECTED })
    const queued = c.call('later')
    t.up()
    expect(t.sent.at(-1)).toMatchObject({ method: 'later' })
    t.reply({ id: 2, result: 'ok' })
    await expect(queued).resolves.toBe('ok')
    expect(events).toEqual(['connected', 'disconnected', 'connected', 'reconnected'])
  })
})

describe('DesktopTransport', () => {
  it('posts frames to the host and receives through __zentrovaReceive', async () => {
    const posted: string[] = []
    const win: any = { webkit: { messageHandlers: { zentrova: { postMessage: (t: string) => posted.push(t) } } } }
    const c = new BridgeClient(new DesktopTransport(win))
    c.start()
    const p = c.call('app.info')
    expect(JSON.parse(posted[0])).toMatchObject({ method: 'app.info', id: 1 })
    win.__zentrovaReceive(JSON.stringify({ jsonrpc: '2.0', id: 1, result: { isDesktop: true } }))
    await expect(p).resolves.toEqual({ isDesktop: true })
  })
})

class FakeSocket implements WebSocketLike {
  readyState = 0
  onopen: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  sent: string[] = []
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(text)
  }
  close() {
    this.fail()
  }
  accept() {
    this.readyState = 1
    this.onopen?.({})
  }
  fail() {
    this.readyState = 3
    this.onclose?.({})
  }
}

describe('WebSocketTransport', () => {
  it('reconnects with growing delays, resets them after success, and re-fetches via reconnected', () => {
    const sockets: FakeSocket[] = []
    const timers: { fn: () => void; ms: number }[] = []
    const transport = new WebSocketTransport({
      url: 'ws://127.0.0.1:1/rpc',
      createSocket: (url) => {
        const s = new FakeSocket(url)
        sockets.push(s)
        return s
      },
      backoff: [100, 200, 400],
      setTimer: (fn, ms) => timers.push({ fn, ms }),
      clearTimer: () => {},
      probeRefused: async () => false,
    })
    const client = new BridgeClient(transport)
    const reconnected = vi.fn()
    client.onEvent('reconnected', reconnected)
    client.start()
    sockets[0].accept()
    sockets[0].fail()
    // Three failed attempts: 100, 200, 400, then the last delay repeats.
    for (let i = 0; i < 4; i++) {
      timers.shift()!.fn()
      sockets.at(-1)!.fail()
    }
    expect(timers.map((t) => t.ms)).toEqual([400])
    timers.shift()!.fn()
    sockets.at(-1)!.accept()
    expect(reconnected).toHaveBeenCalledOnce()
    sockets.at(-1)!.fail()
    expect(timers.map((t) => t.ms)).toEqual([100])
    expect(sockets[0].url).toBe('ws://127.0.0.1:1/rpc')
  })

  // A server started again with another token answers the upgrade with 401, which a browser
  // does not show a WebSocket: the tab asks over HTTP and says so instead of "Reconnecting" forever.
  it.each([
    ['the server refuses this tab', true, false, ['disconnected', 'refused']],
    ['the server is still down', false, false, ['disconnected']],
    ['the answer comes after the tab is back', true, true, ['disconnected', 'reconnected']],
  ])('after a failed reconnect: %s', async (_name, refused, backFirst, expected) => {
    const sockets: FakeSocket[] = []
    const timers: (() => void)[] = []
    let answer!: (v: boolean) => void
    const probes: string[] = []
    const transport = new WebSocketTransport({
      url: 'ws://127.0.0.1:1/rpc',
      createSocket: (url) => {
        const s = new FakeSocket(url)
        sockets.push(s)
        return s
      },
      setTimer: (fn) => timers.push(fn),
      clearTimer: () => {},
      probeRefused: () => {
        probes.push('probe')
        return new Promise<boolean>((r) => (answer = r))
      },
    })
    const client = new BridgeClient(transport)
    const events: string[] = []
    for (const e of ['disconnected', 'reconnected', 'refused'] as const) client.onEvent(e, () => events.push(e))
    client.start()
    sockets[0].accept()
    sockets[0].fail()
    expect(probes).toEqual([]) // a drop of an open channel is not a refusal
    timers.shift()!()
    sockets[1].fail()
    expect(probes).toEqual(['probe'])
    if (backFirst) {
      timers.shift()!()
      sockets[2].accept()
    }
    answer(refused)
    await new Promise((r) => setTimeout(r, 0))
    expect(events).toEqual(expected)
  })

  it('asks the http address of the socket', () => {
    expect(httpUrlOf('ws://127.0.0.1:8080/rpc')).toBe('http://127.0.0.1:8080/rpc')
    expect(httpUrlOf('wss://zv.example/rpc')).toBe('https://zv.example/rpc')
  })

  it('stops reconnecting once closed', () => {
    const timers: (() => void)[] = []
    let made = 0
    const transport = new WebSocketTransport({
      url: 'ws://x/rpc',
      createSocket: () => {
        made++
        return new FakeSocket('ws://x/rpc')
      },
      setTimer: (fn) => timers.push(fn),
      clearTimer: () => {},
    })
    transport.connect({ open() {}, message() {}, close() {} })
    transport.close()
    expect(timers).toEqual([])
    expect(made).toBe(1)
  })

  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:8080' }, 'ws://127.0.0.1:8080/rpc'],
    [{ protocol: 'https:', host: 'zv.example:443' }, 'wss://zv.example:443/rpc'],
  ])('rpcUrl(%o) = %s', (loc, url) => {
    expect(rpcUrl(loc)).toBe(url)
  })
})
