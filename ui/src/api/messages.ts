// Bridge calls of the message list: the open conversation's live messages with their turn
// grouping, the message actions, and opening links and images outside the interface. Every
// name the core answers to is written once here.
//
// Expected before docs/bridge.md documents them (adjust the names here when it does):
//   messages.subscribe { chatId } -> { success, subscriptionId, messages, turns? }
//   messages.unsubscribe { subscriptionId }
//   notification messages.changed { subscriptionId, reset?, messages? | rows?, removed?,
//     upserted?: [{ index, row }], turns? }  (turns: the core's grouping, message ids)
//   notification messages.error { subscriptionId, error }
//   messages.delete { chatId, messageId } -> { success, error? }
//   messages.edit { chatId, messageId, content } -> { success, error? }
//   messages.resend { chatId, messageId } -> { success, error?, deletedMessageIds? }
//   images.getUrl { imageId } -> { success, url? }         (stored image, displayable address)
//   images.open { imageId } -> { success, error? }         (system viewer, desktop only)
//   images.openRemote { url, alt, title } -> { success, error? }  (cache-backed opening)
//   host.openUrl { url } -> { success }                    (system browser, desktop only)
import { call, getBridge, hasDesktopHost } from '../bridge'
import type { DataResult, ImageRef, MessageContent } from './chats'

export type { ImageRef, MessageContent }

export type MessageStatus = 'idle' | 'waiting' | 'thinking' | 'generating' | 'completed' | 'error'
export const ACTIVE_STATUSES: readonly MessageStatus[] = ['waiting', 'thinking', 'generating']

export function isActiveStatus(status: unknown): boolean {
  return (ACTIVE_STATUSES as readonly unknown[]).includes(status)
}

export interface ModelUsage {
  inputTokens?: number
  outputTokens?: number
  totalTokens?: number
  [key: string]: unknown
}

export interface ToolInvocation {
  toolCallId: string
  toolName: string
  input?: unknown
  output?: { type: string; value: unknown }
  providerExecuted?: boolean
  title?: string
}

export interface ChatMessage {
  id: string
  chatId: string
  content: MessageContent
  short?: string
  role: 'user' | 'assistant' | 'tool' | string
  model?: string
  provider?: string
  status: MessageStatus | string
  timestamp: number
  thinkContent?: string
  usage?: ModelUsage
  toolInvocation?: ToolInvocation
  errorMsg?: string
  [key: string]: unknown
}

/** The core's turn grouping, by message ids. */
export interface TurnIds {
  id: string
  userMessage?: string
  steps: string[]
  allMessages?: string[]
  finalAssistant?: string
}

/** One change of the live message list, as the core pushes it. */
export interface MessageListChange {
  subscriptionId?: string | number
  reset?: boolean
  messages?: ChatMessage[]
  rows?: ChatMessage[]
  removed?: (string | { id: string })[]
  upserted?: { index: number; row: ChatMessage }[]
  turns?: TurnIds[]
}

/**
 * Applies one change to the ordered list (the old array is left alone): drop every removed id
 * and every upserted id, then insert the upserted rows at their index in ascending order. A
 * streamed chunk updates one row in place, so that case copies the array once and nothing more.
 */
export function applyMessageListChange(previous: readonly ChatMessage[], change: MessageListChange): ChatMessage[] {
  if (Array.isArray(change.messages)) return change.messages.slice()
  if (change.reset) return Array.isArray(change.rows) ? change.rows.slice() : []
  const removed = (change.removed ?? []).map((r) => (typeof r === 'string' ? r : r?.id)).filter(Boolean)
  const upserted = (change.upserted ?? []).filter((u) => u && u.row && typeof u.row.id === 'string' && typeof u.index === 'number')
  if (removed.length === 0 && upserted.length > 0 && upserted.every((u) => previous[u.index]?.id === u.row.id)) {
    const next = previous.slice()
    for (const u of upserted) next[u.index] = u.row
    return next
  }
  const gone = new Set<string>(removed)
  for (const u of upserted) gone.add(u.row.id)
  const next = gone.size === 0 ? previous.slice() : previous.filter((m) => !gone.has(m.id))
  for (const u of [...upserted].sort((a, b) => a.index - b.index)) next.splice(Math.min(Math.max(u.index, 0), next.length), 0, u.row)
  return next
}

export interface MessageListObserver {
  /** The whole ordered list after every delivery; `turns` when the core sent a grouping. */
  next(messages: ChatMessage[], turns: TurnIds[] | undefined): void
  error(err: unknown): void
}

export interface MessageListSubscription {
  cancel(): void
}

/**
 * Subscribes to one conversation's messages. The observer gets the whole list first and again
 * after every change; after a reconnect the subscription is made anew (the core sends the whole
 * list again).
 */
export async function subscribeMessages(chatId: string, observer: MessageListObserver): Promise<MessageListSubscription> {
  const bridge = getBridge()
  let list: ChatMessage[] = []
  let id: string | number | undefined
  let cancelled = false
  let held: MessageListChange[] | null = []

  const mine = (p: { subscriptionId?: string | number }) => p.subscriptionId === undefined || id === undefined || p.subscriptionId === id

  const onChange = (p: MessageListChange) => {
    if (cancelled || !p) return
    if (held) {
      held.push(p)
      return
    }
    if (!mine(p)) return
    list = applyMessageListChange(list, p)
    observer.next(list, p.turns)
  }
  const onError = (p: { subscriptionId?: string | number; error?: string }) => {
    if (cancelled || !p || held || !mine(p)) return
    observer.error(new Error(p.error || '获取消息失败'))
  }

  async function open(): Promise<void> {
    held = []
    const res = await call<DataResult & { subscriptionId?: string | number; messages?: ChatMessage[]; turns?: TurnIds[] }>(
      'messages.subscribe',
      { chatId },
    )
    if (res?.success === false) throw new Error(res.error || '创建订阅失败')
    id = res?.subscriptionId
    list = Array.isArray(res?.messages) ? res.messages.slice() : []
    let turns = res?.turns
    const pending = held ?? []
    held = null
    for (const p of pending) {
      if (!mine(p)) continue
      list = applyMessageListChange(list, p)
      if (p.turns) turns = p.turns
    }
    if (!cancelled) observer.next(list, turns)
  }

  const offChange = bridge.on('messages.changed', onChange)
  const offError = bridge.on('messages.error', onError)
  const offReconnect = bridge.onEvent('reconnected', () => {
    if (!cancelled) open().catch((err) => observer.error(err))
  })
  try {
    await open()
  } catch (err) {
    offChange()
    offError()
    offReconnect()
    throw err
  }
  return {
    cancel() {
      if (cancelled) return
      cancelled = true
      offChange()
      offError()
      offReconnect()
      if (id !== undefined) call('messages.unsubscribe', { subscriptionId: id }).catch(() => {})
    },
  }
}

// ---- message actions (engine) ------------------------------------------------------------

export function deleteMessage(chatId: string, messageId: string): Promise<DataResult> {
  return call('messages.delete', { chatId, messageId })
}

export function editMessage(chatId: string, messageId: string, content: MessageContent): Promise<DataResult> {
  return call('messages.edit', { chatId, messageId, content })
}

export function resendMessage(chatId: string, messageId: string): Promise<DataResult & { deletedMessageIds?: string[] }> {
  return call('messages.resend', { chatId, messageId })
}

// ---- images and links --------------------------------------------------------------------

export function getImageUrl(imageId: number): Promise<DataResult & { url?: string }> {
  return call('images.getUrl', { imageId })
}

export function openStoredImage(imageId: number): Promise<DataResult> {
  return call('images.open', { imageId })
}

/** Inside the desktop host: the core looks the address up in its cache, downloads on a miss and opens the file. */
export function openRemoteImage(url: string, alt: string, title: string): Promise<DataResult> {
  return call('images.openRemote', { url, alt, title })
}

const OPENABLE = /^(https?:|mailto:|tel:)/i

/** Whether an address may leave the interface at all: web, mail and phone addresses only. */
export function isOpenableUrl(url: string): boolean {
  return OPENABLE.test(url.trim())
}

/**
 * Opens an address outside the interface: the system browser in the desktop window, a new tab
 * without opener or referrer in a browser. The interface itself never navigates away.
 */
export async function openExternal(url: string): Promise<boolean> {
  if (!isOpenableUrl(url)) return false
  if (hasDesktopHost()) {
    const res = await call<DataResult>('host.openUrl', { url })
    return res?.success !== false
  }
  // With noopener the call answers null even when the tab opened.
  window.open(url, '_blank', 'noopener,noreferrer')
  return true
}
