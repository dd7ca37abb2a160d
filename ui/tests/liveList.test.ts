import { t } from '../src/i18n'
import { afterEach, describe, expect, it } from 'vitest'
import { subscribeChats } from '../src/api/chats'
import type { LiveListObserver, LiveListSubscription } from '../src/api/liveList'
import { subscribeMessages } from '../src/api/messages'
import { BridgeClient, setBridge } from '../src/bridge'
import type { Transport, TransportEvents } from '../src/bridge/transport'
import { flush } from './helpers'

interface Frame {
  id: number
  method: string
  params?: Record<string, unknown>
}

/** A core whose answers and notifications the test sends by hand, in any order. */
class ScriptedCore implements Transport {
  private events: TransportEvents | null = null
  private open = false
  private answered = new Set<number>()
  readonly sent: Frame[] = []

  connect(events: TransportEvents): void {
    this.events = events
    this.up()
  }
  send(text: string): boolean {
    if (!this.open) return false
    this.sent.push(JSON.parse(text) as Frame)
    return true
  }
  close(): void {}
  up(): void {
    this.open = true
    this.events?.open()
  }
  down(): void {
    this.open = false
    this.events?.close()
  }
  calls(method: string): Frame[] {
    return this.sent.filter((f) => f.method === method)
  }
  /** Answers the oldest unanswered call of `method`. */
  answer(method: string, result: unknown): void {
    const frame = this.sent.find((f) => f.method === method && !this.answered.has(f.id))
    if (!frame) throw new Error(`no unanswered ${method} call`)
    this.answered.add(frame.id)
    this.events?.message(JSON.stringify({ jsonrpc: '2.0', id: frame.id, result }))
  }
  notify(method: string, params: unknown): void {
    this.events?.message(JSON.stringify({ jsonrpc: '2.0', method, params }))
  }
}

type Row = { id: string }
const row = (id: string): Row => ({ id })
const ids = (rows: readonly Row[]) => rows.map((r) => r.id)

const kinds = [
  {
    name: 'chat list',
    prefix: 'chats',
    answerRows: 'chats',
    errorKey: 'errors.chatListFailed',
    subscribe: (o: LiveListObserver<Row>) => subscribeChats(o as never),
  },
  {
    name: 'message list',
    prefix: 'messages',
    answerRows: 'messages',
    errorKey: 'errors.messageReadFailed',
    subscribe: (o: LiveListObserver<Row>) => subscribeMessages('c1', o as never),
  },
]

let live: LiveListSubscription | null = null
afterEach(() => {
  live?.cancel()
  live = null
})

async function start(kind: (typeof kinds)[number]) {
  const core = new ScriptedCore()
  const client = new BridgeClient(core)
  client.start()
  setBridge(client)
  await client.opened
  const seen: string[][] = []
  const errors: string[] = []
  const pending = kind.subscribe({ next: (rows) => seen.push(ids(rows)), error: (e) => errors.push((e as Error).message) })
  await flush()
  const changed = (params: Record<string, unknown>) => core.notify(`${kind.prefix}.changed`, params)
  return { core, seen, errors, pending, changed, subscribeCalls: () => core.calls(`${kind.prefix}.subscribe`) }
}

describe.each(kinds)('$name subscription', (kind) => {
  it('holds changes that arrive before the subscribe answer, replays its own and drops the others', async () => {
    const { core, seen, pending, changed } = await start(kind)
    changed({ subscription: 7, reset: true, rows: [row('a'), row('b')] })
    changed({ subscription: 99, reset: true, rows: [row('stray')] })
    changed({ subscription: 7, removed: ['a'], upserted: [{ index: 1, row: row('c') }] })
    await flush()
    expect(seen).toEqual([])
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 7 })
    live = await pending
    expect(seen).toEqual([
      ['a', 'b'],
      ['b', 'c'],
    ])
    changed({ subscription: 99, upserted: [{ index: 0, row: row('stray') }] })
    changed({ subscription: 7, upserted: [{ index: 0, row: row('d') }] })
    await flush()
    expect(seen.at(-1)).toEqual(['d', 'b', 'c'])
    expect(seen).toHaveLength(3)
  })

  it('takes a whole list carried by the subscribe answer', async () => {
    const { core, seen, pending } = await start(kind)
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 3, [kind.answerRows]: [row('x')] })
    live = await pending
    expect(seen).toEqual([['x']])
  })

  it('after a reconnect drops the old subscription, subscribes anew and follows only the new one', async () => {
    const { core, seen, pending, changed, subscribeCalls } = await start(kind)
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 1 })
    live = await pending
    changed({ subscription: 1, reset: true, rows: [row('a')] })
    await flush()

    core.down()
    core.up()
    await flush()
    expect(subscribeCalls()).toHaveLength(2)
    expect(core.calls(`${kind.prefix}.unsubscribe`).map((f) => f.params)).toEqual([{ subscription: 1 }])
    if (kind.prefix === 'messages') expect(subscribeCalls()[1].params).toEqual({ chatId: 'c1' })
    // A late change of the old subscription, then the new one's whole list, before its answer.
    changed({ subscription: 1, upserted: [{ index: 0, row: row('old') }] })
    changed({ subscription: 2, reset: true, rows: [row('a'), row('b')] })
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 2 })
    await flush()
    expect(seen.at(-1)).toEqual(['a', 'b'])
    changed({ subscription: 1, reset: true, rows: [] })
    changed({ subscription: 2, removed: ['a'], upserted: [] })
    await flush()
    expect(seen.at(-1)).toEqual(['b'])
    expect(seen.flat()).not.toContain('old')
  })

  it('reports a delivery error with its text, or with the list\'s own text when it names none', async () => {
    const { core, errors, pending, changed } = await start(kind)
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 5 })
    live = await pending
    changed({ subscription: 5, error: 'disk I/O error' })
    changed({ subscription: 5, error: '' })
    changed({ subscription: 6, error: 'not mine' })
    await flush()
    expect(errors).toEqual(['disk I/O error', t(kind.errorKey)])
  })

  it('a refused subscribe throws and leaves nothing listening', async () => {
    const { core, seen, pending, changed } = await start(kind)
    core.answer(`${kind.prefix}.subscribe`, { success: false, error: 'db closed' })
    await expect(pending).rejects.toThrow('db closed')
    changed({ reset: true, rows: [row('a')] })
    core.down()
    core.up()
    await flush()
    expect(seen).toEqual([])
    expect(core.calls(`${kind.prefix}.subscribe`)).toHaveLength(1)
  })

  it('cancel tells the core and stops deliveries; a cancel during a re-subscribe drops what it made', async () => {
    const { core, seen, pending, changed, subscribeCalls } = await start(kind)
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 1 })
    const sub = await pending
    core.down()
    core.up()
    await flush()
    expect(subscribeCalls()).toHaveLength(2)
    sub.cancel()
    core.answer(`${kind.prefix}.subscribe`, { success: true, subscription: 2 })
    changed({ subscription: 2, reset: true, rows: [row('a')] })
    await flush()
    expect(seen).toEqual([])
    expect(core.calls(`${kind.prefix}.unsubscribe`).map((f) => f.params)).toEqual([{ subscription: 1 }, { subscription: 2 }])
    core.down()
    core.up()
    await flush()
    expect(subscribeCalls()).toHaveLength(2)
  })
})

describe('message list before its first whole list', () => {
  it('drops changes with nothing to apply to, also after a reconnect', async () => {
    const kind = kinds[1]
    const { core, seen, pending, changed } = await start(kind)
    changed({ subscription: 1, upserted: [{ index: 0, row: row('early') }] })
    core.answer('messages.subscribe', { success: true, subscription: 1 })
    live = await pending
    expect(seen).toEqual([])
    changed({ subscription: 1, reset: true, rows: [row('a')] })
    await flush()
    expect(seen).toEqual([['a']])

    core.down()
    core.up()
    await flush()
    core.answer('messages.subscribe', { success: true, subscription: 2 })
    await flush()
    // The list held before the reconnect may be stale: a delta waits for the fresh whole list.
    changed({ subscription: 2, upserted: [{ index: 1, row: row('b') }] })
    await flush()
    expect(seen).toEqual([['a']])
    changed({ subscription: 2, reset: true, rows: [row('a'), row('b')] })
    await flush()
    expect(seen.at(-1)).toEqual(['a', 'b'])
  })
})
