// Bridge calls of the message list: the open conversation's live messages with the core's turn
// grouping pushed beside them, the message actions, and opening links and images outside the interface. Every
// name the core answers to is written once here (docs/bridge.md: Storage, Engine, Host,
// Remote images).
import { RpcError, call, hasDesktopHost } from '../bridge'
import type { DataResult, ImageRef, MessageContent } from './chats'
import { subscribeLiveList, type LiveListObserver, type LiveListSubscription } from './liveList'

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
  /** On the question that starts a version of its turn (absent: the turn has one version). */
  version?: VersionTag
  /** The answer was cut short by Stop (or by the program closing mid-answer). */
  stopped?: boolean
  /** With status "error": a catalogue key whose text replaces `errorMsg` in the window's language. */
  errorKey?: string
  [key: string]: unknown
}

/** Which version of its turn a question starts, and how many the turn has. */
export interface VersionTag {
  turn: string
  index: number
  count: number
}

/** The core's turn grouping, by message ids. */
export interface TurnIds {
  id: string
  userMessage?: string
  steps: string[]
  allMessages?: string[]
  finalAssistant?: string
}

/** One turn as the core pushes it. */
export interface WireTurn {
  id: string
  userMessageId?: string
  stepIds?: string[]
  messageIds?: string[]
  finalAssistantId?: string
}

/** One change of the live message list, as the core pushes it (`messages.changed`). */
export interface MessageListChange {
  subscription?: string | number
  subscriptionId?: string | number
  reset?: boolean
  messages?: ChatMessage[]
  rows?: ChatMessage[]
  removed?: (string | { id: string })[]
  upserted?: { index: number; row: ChatMessage }[]
  /** Text a streaming row gained at the end of one field since the last change. */
  appended?: { id: string; field: string; text: string }[]
  /** The turn grouping of the rows: all of it with a whole list, else the turns from `turnsFrom` on. */
  turns?: WireTurn[]
  turnsFrom?: number
  error?: string
}

/** The fields the core streams into; any other name in an `appended` entry is ignored. */
const GROWING_FIELDS = new Set(['content', 'thinkContent'])

/**
 * Applies one change to the ordered list (the old array is left alone): drop every removed id
 * and every upserted id, then insert the upserted rows at their index in ascending order, then
 * add each appended text to the end of its row's field. A streamed chunk updates one row in
 * place, so that case copies the array once and nothing more.
 */
export function applyMessageListChange(previous: readonly ChatMessage[], change: MessageListChange): ChatMessage[] {
  if (Array.isArray(change.messages)) return change.messages.slice()
  if (change.reset) return Array.isArray(change.rows) ? change.rows.slice() : []
  return appendTexts(placeRows(previous, change), change.appended)
}

function placeRows(previous: readonly ChatMessage[], change: MessageListChange): readonly ChatMessage[] {
  const removed = (change.removed ?? []).map((r) => (typeof r === 'string' ? r : r?.id)).filter(Boolean)
  const upserted = (change.upserted ?? []).filter((u) => u && u.row && typeof u.row.id === 'string' && typeof u.index === 'number')
  if (removed.length === 0 && upserted.length === 0) return previous
  if (removed.length === 0 && upserted.every((u) => previous[u.index]?.id === u.row.id)) {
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

// A streaming answer's row gets a new object with the longer text; every other row stays as it was.
function appendTexts(rows: readonly ChatMessage[], appended: MessageListChange['appended']): ChatMessage[] {
  const next = rows.slice()
  for (const a of appended ?? []) {
    if (!a || typeof a.id !== 'string' || typeof a.text !== 'string' || !GROWING_FIELDS.has(a.field)) continue
    let at = next.length - 1  // the streaming answer is near the end
    while (at >= 0 && next[at].id !== a.id) at--
    if (at < 0) continue
    const row = next[at] as unknown as Record<string, unknown>
    const before = typeof row[a.field] === 'string' ? (row[a.field] as string) : ''
    next[at] = { ...next[at], [a.field]: before + a.text } as ChatMessage
  }
  return next
}

/**
 * The grouping after a change: the core's turns as it sent them. A whole list without turns has
 * none (every message then stands alone); a change without turns leaves them as they were.
 */
export function applyTurnsChange(previous: readonly TurnIds[] | null, change: MessageListChange | undefined): TurnIds[] | null {
  const whole = !change || change.reset === true || Array.isArray(change.messages)
  if (!change || !Array.isArray(change.turns)) return whole ? null : (previous as TurnIds[] | null)
  const turns = change.turns.filter((t) => t && typeof t.id === 'string').map(fromWire)
  if (whole) return turns
  const from = typeof change.turnsFrom === 'number' ? change.turnsFrom : 0
  return [...(previous ?? []).slice(0, Math.max(0, from)), ...turns]
}

function fromWire(t: WireTurn): TurnIds {
  return { id: t.id, userMessage: t.userMessageId, steps: t.stepIds ?? [], allMessages: t.messageIds, finalAssistant: t.finalAssistantId }
}

export type MessageListObserver = LiveListObserver<ChatMessage, MessageListChange>
export type MessageListSubscription = LiveListSubscription

/**
 * Subscribes to one conversation's messages. The observer gets the whole list once the core has
 * sent it, and again after every change; after a reconnect the subscription is made anew (the
 * core sends the whole list again).
 */
export function subscribeMessages(chatId: string, observer: MessageListObserver): Promise<MessageListSubscription> {
  return subscribeLiveList<ChatMessage, MessageListChange>(
    {
      subscribeMethod: 'messages.subscribe',
      subscribeParams: { chatId },
      unsubscribeMethod: 'messages.unsubscribe',
      notification: 'messages.changed',
      answerRows: 'messages',
      apply: applyMessageListChange,
      isWholeList: (p) => p.reset === true || Array.isArray(p.messages),
      awaitWholeList: true,
      errorKey: 'errors.messageReadFailed',
    },
    observer,
  )
}

// ---- message actions (engine) ------------------------------------------------------------

/** Action results; a refusal because the chat is busy carries `errorKey` "chat.processing". */
export type ActionResult = DataResult & { errorKey?: string }

export function deleteMessage(chatId: string, messageId: string): Promise<ActionResult & { undoToken?: string }> {
  return call('chat.deleteMessage', { chatId, messageId })
}

/** Undoes a deletion while the core still keeps it (a few seconds). */
export function undoDelete(token: string): Promise<ActionResult> {
  return call('chat.undoDelete', { token })
}

export function showVersion(chatId: string, turn: string, index: number): Promise<ActionResult & { version?: VersionTag }> {
  return call('chat.showVersion', { chatId, turn, index })
}

export function editMessage(chatId: string, messageId: string, content: MessageContent): Promise<ActionResult> {
  return call('chat.editMessage', { chatId, messageId, content })
}

/** Asks again from the message's question; `content` is an edited question. The turn keeps what it showed as an earlier version. */
export function resendMessage(chatId: string, messageId: string, content?: MessageContent): Promise<ActionResult> {
  return call('chat.regenerate', content === undefined ? { chatId, messageId } : { chatId, messageId, content })
}

// ---- images and links --------------------------------------------------------------------

export function getImageUrl(imageId: number): Promise<DataResult & { url?: string | null }> {
  return call('images.url', { id: imageId })
}

/** Inside the desktop host: the stored image's file (a blob is written out first), opened by the system. */
export async function openStoredImage(imageId: number): Promise<DataResult> {
  const res = await call<DataResult & { path?: string | null }>('images.openPath', { id: imageId })
  if (!res?.success || !res.path) return { success: false, error: res?.error || 'no file for the image' }
  return call('host.openPath', { path: res.path })
}

/**
 * Inside the desktop host: the core looks the address up in its image cache, downloads it on a
 * miss and opens the file. A core without that method opens the address in the system browser.
 */
export async function openRemoteImage(url: string, alt: string, title: string): Promise<DataResult> {
  try {
    return await call('images.openRemote', { url, alt, title })
  } catch (err) {
    if (err instanceof RpcError && err.code === -32601) return call('host.openUrl', { url })
    throw err
  }
}

/**
 * A remote image as a `data:` address: the core reads its image cache or downloads the address
 * (the page's policy loads no remote image itself). Failures come back as `error`.
 */
export async function loadRemoteImage(url: string): Promise<DataResult & { dataUrl?: string }> {
  return call('imageCache.load', { url })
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
    const res = await call<DataResult & { openInPage?: boolean }>('host.openUrl', { url })
    if (!res?.openInPage) return res?.success !== false
  }
  // With noopener the call answers null even when the tab opened.
  window.open(url, '_blank', 'noopener,noreferrer')
  return true
}
