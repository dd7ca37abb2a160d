// One live list of the core (the chat list, one conversation's messages): subscribe, follow the
// change notifications of that subscription, subscribe anew after a reconnect, cancel.
import { call, getBridge } from '../bridge'
import { failureText, type FailureRecord } from '../lib/failure'

/** What every change notification of a live list may carry besides its rows. */
export interface LiveListChange {
  subscription?: string | number
  subscriptionId?: string | number
  error?: string
  reset?: boolean
}

export interface LiveListObserver<Row, Change = unknown> {
  /** The whole ordered list after every delivery, with the change it came from (none for a list in the subscribe answer). */
  next(rows: Row[], change?: Change): void
  error(err: unknown): void
}

export interface LiveListSubscription {
  /** Stops the notifications and tells the core. */
  cancel(): void
}

export interface LiveListSource<Row, Change extends LiveListChange> {
  subscribeMethod: string
  subscribeParams?: Record<string, unknown>
  unsubscribeMethod: string
  /** The notification that carries the changes. */
  notification: string
  /** The field of the subscribe answer that may already hold the whole list. */
  answerRows: string
  /** Applies one change to the previous list and gives the new list. */
  apply(previous: readonly Row[], change: Change): Row[]
  /** Whether a change holds the whole list (rather than what changed). */
  isWholeList(change: Change): boolean
  /** Drop changes until a whole list has arrived after each subscribe: they have nothing to apply to. */
  awaitWholeList: boolean
  /** Catalogue key of the text of a failed delivery that names none. */
  errorKey: string
}

function subscriptionOf(p: LiveListChange): string | number | undefined {
  return p.subscription ?? p.subscriptionId
}

/**
 * Subscribes to a live list. The observer gets the whole list once the core has sent it, and
 * again after every change. Changes that arrive before the subscribe answer names its id are held
 * and replayed then, so a change of another subscription (another window's list, the list this
 * one replaced) is never applied. After a reconnect the old subscription is dropped and a new
 * one made; the core sends the whole list again.
 */
export async function subscribeLiveList<Row, Change extends LiveListChange>(
  source: LiveListSource<Row, Change>,
  observer: LiveListObserver<Row, Change>,
): Promise<LiveListSubscription> {
  const bridge = getBridge()
  let list: Row[] = []
  let id: string | number | undefined
  let cancelled = false
  let complete = false
  let held: Change[] | null = []

  const apply = (p: Change) => {
    const sub = subscriptionOf(p)
    if (sub !== undefined && id !== undefined && sub !== id) return
    if (typeof p.error === 'string') {
      observer.error(new Error(failureText(p as FailureRecord, source.errorKey)))
      return
    }
    const whole = source.isWholeList(p)
    if (source.awaitWholeList && !complete && !whole) return
    if (whole) complete = true
    list = source.apply(list, p)
    observer.next(list, p)
  }

  const onChange = (p: Change) => {
    if (cancelled || !p) return
    if (held) held.push(p)
    else apply(p)
  }

  const unsubscribe = (sub: string | number) => {
    call(source.unsubscribeMethod, { subscription: sub }).catch(() => {})
  }

  async function open(): Promise<void> {
    if (id !== undefined) unsubscribe(id)
    id = undefined
    held = []
    complete = false
    const res = await call<Record<string, unknown> & { success?: boolean; error?: string; subscription?: string | number; subscriptionId?: string | number }>(
      source.subscribeMethod,
      source.subscribeParams,
    )
    if (res?.success === false) throw new Error(failureText(res as FailureRecord, 'errors.subscribeFailed'))
    id = res?.subscription ?? res?.subscriptionId
    if (cancelled) {
      // Cancelled while the answer was on its way: the subscription just made is not wanted.
      if (id !== undefined) unsubscribe(id)
      return
    }
    const rows = res?.[source.answerRows]
    if (Array.isArray(rows)) {
      complete = true
      list = rows.slice() as Row[]
      observer.next(list)
    }
    const pending = held ?? []
    held = null
    for (const p of pending) if (!cancelled) apply(p)
  }

  const offChange = bridge.on(source.notification, (p) => onChange(p as Change))
  const offReconnect = bridge.onEvent('reconnected', () => {
    if (!cancelled) open().catch((err) => observer.error(err))
  })
  try {
    await open()
  } catch (err) {
    offChange()
    offReconnect()
    throw err
  }
  return {
    cancel() {
      if (cancelled) return
      cancelled = true
      offChange()
      offReconnect()
      if (id !== undefined) unsubscribe(id)
    },
  }
}
