// "messages": the open conversation's live message list, a mirror of what the core pushes. The
// ordered list is kept by applying the core's changes (one row per streamed chunk); the turn
// grouping comes with them, made by the core, and is only shown here. Turn views are reused while their messages are unchanged, so a
// streamed chunk re-renders only the message it changed.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, triggerRef } from 'vue'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID } from '../api/chats'
import {
  applyTurnsChange,
  deleteMessage as callDelete,
  editMessage as callEdit,
  resendMessage as callResend,
  showVersion as callShowVersion,
  subscribeMessages,
  type ChatMessage,
  type MessageContent,
  type MessageListSubscription,
  type TurnIds,
} from '../api/messages'
import { t } from '../i18n'
import { failureText } from '../lib/failure'
import { createLogger } from '../lib/logger'
import { offerUndo } from '../lib/undoToast'
import { useChatStore } from './chat'

const log = createLogger('useMessageList')
const listLog = createLogger()

export interface MessageTurn {
  id: string
  userMessage?: ChatMessage
  steps: ChatMessage[]
  finalAssistant?: ChatMessage
}

function sameList(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  return a.length === b.length && a.every((m, i) => m === b[i])
}

/**
 * Turn views from the core's grouping. `previous` holds the views of the last call by turn id:
 * a view whose messages are all the same objects is handed out again unchanged.
 */
export function buildTurns(ids: readonly TurnIds[], byId: ReadonlyMap<string, ChatMessage>, previous: Map<string, MessageTurn>): MessageTurn[] {
  const out: MessageTurn[] = []
  const seen = new Set<string>()
  for (const ti of ids) {
    const userMessage = ti.userMessage ? byId.get(ti.userMessage) : undefined
    const finalAssistant = ti.finalAssistant ? byId.get(ti.finalAssistant) : undefined
    const steps = (ti.steps ?? []).map((id) => byId.get(id)).filter((m): m is ChatMessage => m !== undefined)
    // A grouping that raced ahead of the rows it names shows what has arrived.
    if (!userMessage && !finalAssistant && steps.length === 0) continue
    const old = previous.get(ti.id)
    const view =
      old && old.userMessage === userMessage && old.finalAssistant === finalAssistant && sameList(old.steps, steps)
        ? old
        : { id: ti.id, userMessage, steps, finalAssistant }
    out.push(view)
    seen.add(ti.id)
  }
  previous.clear()
  for (const v of out) previous.set(v.id, v)
  return out
}

/**
 * The grouping to show: the core's, plus any message it does not cover standing alone at its
 * place (a list pushed without a grouping).
 */
export function coveredTurns(
  grouping: readonly TurnIds[] | null,
  messages: readonly ChatMessage[],
  covered: ReadonlySet<string> = coveredIds(grouping),
): TurnIds[] {
  if (!grouping) return ungroupedTurns(messages)
  const loose = messages.filter((m) => !covered.has(m.id))
  return loose.length === 0 ? grouping.slice() : [...grouping, ...ungroupedTurns(loose)]
}

export function coveredIds(grouping: readonly TurnIds[] | null): Set<string> {
  const covered = new Set<string>()
  for (const t of grouping ?? []) {
    if (t.userMessage) covered.add(t.userMessage)
    if (t.finalAssistant) covered.add(t.finalAssistant)
    for (const id of t.steps) covered.add(id)
    for (const id of t.allMessages ?? []) covered.add(id)
  }
  return covered
}

/** Without a grouping from the core every message stands alone. */
export function ungroupedTurns(messages: readonly ChatMessage[]): TurnIds[] {
  return messages.map((m) =>
    m.role === 'user'
      ? { id: m.id, userMessage: m.id, steps: [] }
      : m.role === 'tool'
        ? { id: m.id, steps: [m.id] }
        : { id: m.id, steps: [], finalAssistant: m.id },
  )
}

/** Rough rendered size of a message in characters of text, for sizing the first screen. */
export function messageSize(m: ChatMessage): number {
  const c = m.content
  const text = typeof c === 'string' ? c.length : Array.isArray(c) ? c.reduce((n: number, i) => n + (typeof i === 'string' ? i.length : 400), 0) : 400
  // Buttons, badges and the gaps between messages take room too.
  return text + 200
}

export const useMessagesStore = defineStore('messages', () => {
  const layout = useChatStore()

  const chatId = ref(NO_CHAT_ID)
  const messages = shallowRef<ChatMessage[]>([])
  const turnIds = shallowRef<TurnIds[] | null>(null)
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  const hasLoadedInitialData = ref(true)
  // Counts complete first loads, so the list can scroll to the bottom after each one.
  const loadCount = ref(0)

  let subscription: MessageListSubscription | null = null
  let generation = 0
  let subscribedOnce = false

  // Message by id, kept up to date row by row: a streamed chunk replaces one entry.
  const byIdMap = new Map<string, ChatMessage>()
  const byId = shallowRef<ReadonlyMap<string, ChatMessage>>(byIdMap)
  // The list as of its last change of structure: what the turn layout depends on. A streamed
  // chunk leaves it alone, so nothing proportional to the list's length runs per chunk.
  const structure = shallowRef<ChatMessage[]>([])
  const turnCache = new Map<string, MessageTurn>()
  const groupedIds = computed(() => coveredIds(turnIds.value))
  const shownTurnIds = computed(() => coveredTurns(turnIds.value, structure.value, groupedIds.value))
  const turns = computed(() => buildTurns(shownTurnIds.value, byId.value, turnCache))
  const turnCount = computed(() => shownTurnIds.value.length)
  const windowCache = new Map<string, MessageTurn>()
  /** The newest `count` turns only; costs nothing for the others. */
  function lastTurns(count: number): MessageTurn[] {
    const all = shownTurnIds.value
    return buildTurns(count >= all.length ? all : all.slice(all.length - count), byId.value, windowCache)
  }
  /** The turns from index `first` to the end (what the list renders). */
  function turnsFrom(first: number): MessageTurn[] {
    const all = shownTurnIds.value
    return buildTurns(first <= 0 ? all : all.slice(first), byId.value, windowCache)
  }
  const positions = computed(() => {
    const map = new Map<string, number>()
    structure.value.forEach((m, i) => map.set(m.id, i))
    return map
  })
  /** Position in the list of a turn's first message. */
  function turnStart(t: TurnIds): number {
    const pos = positions.value
    let first = Infinity
    for (const id of [t.userMessage, ...t.steps, t.finalAssistant, ...(t.allMessages ?? [])]) {
      const p = id === undefined ? undefined : pos.get(id)
      if (p !== undefined && p < first) first = p
    }
    return first
  }
  /** The id of the first message of turn `index`. */
  function turnFirstId(index: number): string | null {
    const t = shownTurnIds.value[index]
    if (!t) return null
    const at = turnStart(t)
    return Number.isFinite(at) ? structure.value[at].id : null
  }
  /**
   * Index of the turn holding the message, or else of the first turn after where it stood;
   * -1 when the message is not in the list.
   */
  function turnIndexOf(messageId: string): number {
    const at = positions.value.get(messageId)
    if (at === undefined) return -1
    const all = shownTurnIds.value
    // Turns are in list order: the last one starting at or before the message holds it, if any.
    let lo = 0
    let hi = all.length - 1
    let found = -1
    while (lo <= hi) {
      const mid = (lo + hi) >> 1
      if (turnStart(all[mid]) <= at) {
        found = mid
        lo = mid + 1
      } else hi = mid - 1
    }
    if (found < 0) return 0
    const t = all[found]
    return [t.userMessage, ...t.steps, t.finalAssistant, ...(t.allMessages ?? [])].includes(messageId) ? found : found + 1
  }
  /**
   * Where a window covering about `chars` characters of the newest messages starts: at least
   * `minTurns` turns, beginning at a user message where one is near (so the core's grouping,
   * arriving later, does not pull earlier messages into the first turn shown).
   */
  function startForSize(chars: number, minTurns: number): number {
    const all = shownTurnIds.value
    let size = 0
    let i = all.length
    while (i > 0 && (size < chars || all.length - i < minTurns)) {
      i--
      const t = all[i]
      for (const id of [t.userMessage, ...t.steps, t.finalAssistant]) {
        const m = id === undefined ? undefined : byIdMap.get(id)
        if (m) size += messageSize(m)
      }
    }
    for (let back = 0; i > 0 && back < 8 && !all[i].userMessage; back++) i--
    return i
  }

  /** Stores the new list; its structure (ids, order, roles, reasoning, tools) is kept apart, so a streamed chunk leaves it alone. */
  function takeList(list: ChatMessage[]): void {
    const prev = messages.value
    let structural = prev.length !== list.length
    if (structural) {
      byIdMap.clear()
      for (const m of list) byIdMap.set(m.id, m)
    } else {
      for (let i = 0; i < list.length; i++) {
        const a = prev[i]
        const b = list[i]
        if (a === b) continue
        if (a.id !== b.id || a.role !== b.role || !a.thinkContent !== !b.thinkContent || !a.toolInvocation !== !b.toolInvocation) structural = true
        if (a.id !== b.id) byIdMap.delete(a.id)
        byIdMap.set(b.id, b)
      }
      if (structural) {
        byIdMap.clear()
        for (const m of list) byIdMap.set(m.id, m)
      }
    }
    messages.value = list
    if (structural || list.length === 0) structure.value = list
    triggerRef(byId)
  }

  const messageCount = computed(() => messages.value.length)
  const hasMessages = computed(() => messages.value.length > 0)
  const latestMessage = computed(() => messages.value[messages.value.length - 1])

  function drop(): void {
    subscription?.cancel()
    subscription = null
  }

  /** Binds the list to a conversation (the same id again does nothing; `refresh` re-subscribes). */
  function setChatId(id: string, force = false): void {
    if (!force && id === chatId.value && (subscription || id === NO_CHAT_ID || !id)) return
    const previous = chatId.value
    chatId.value = id
    const gen = ++generation
    drop()
    if (!id || id === NO_CHAT_ID) {
      takeList([])
      turnIds.value = null
      isLoading.value = false
      error.value = null
      hasLoadedInitialData.value = true
      return
    }
    if (subscribedOnce) {
      isLoading.value = true
      if (previous !== id) {
        takeList([])
        turnIds.value = null
      }
    }
    subscribedOnce = true
    hasLoadedInitialData.value = false
    let first = true
    subscribeMessages(id, {
      next(list, change) {
        if (gen !== generation) return
        const turns = applyTurnsChange(turnIds.value, change)
        if (turns !== turnIds.value) turnIds.value = turns
        takeList(list)
        isLoading.value = false
        error.value = null
        hasLoadedInitialData.value = true
        if (first) {
          first = false
          loadCount.value++
        }
      },
      error(err) {
        if (gen !== generation) return
        log.error('订阅消息失败:', err)
        error.value = (err instanceof Error && err.message) || t('errors.messageReadFailed')
        takeList([])
        turnIds.value = null
        isLoading.value = false
        hasLoadedInitialData.value = true
      },
    })
      .then((sub) => {
        if (gen !== generation) sub.cancel()
        else subscription = sub
      })
      .catch((err) => {
        if (gen !== generation) return
        log.error('创建订阅失败:', err)
        error.value = (err instanceof Error && err.message) || t('errors.subscribeFailed')
        takeList([])
        turnIds.value = null
        isLoading.value = false
        hasLoadedInitialData.value = true
      })
  }

  function refresh(): void {
    setChatId(chatId.value, true)
  }

  function release(): void {
    generation++
    drop()
  }

  // ---- message actions: busy check and toasts (one edit at a time is the core's rule) --------

  const operatingMessageId = ref<string | null>(null)

  function refuseWhenBusy(): boolean {
    if (!layout.isChatBusy(chatId.value)) return false
    toast.warning(t('chat.processing'))
    return true
  }

  async function deleteMessage(messageId: string): Promise<boolean> {
    if (refuseWhenBusy()) return false
    try {
      const res = await callDelete(chatId.value, messageId)
      if (res?.success) {
        offerUndo(t('messages.deleteSuccess'), res.undoToken)
        return true
      }
      toast.error(failureText(res, 'messages.deleteFailed'))
      return false
    } catch (err) {
      listLog.error('MsgList handleDelete error:', err)
      toast.error((err instanceof Error && err.message) || t('messages.deleteFailed'))
      return false
    }
  }

  async function editMessage(messageId: string, content: MessageContent): Promise<boolean> {
    if (refuseWhenBusy()) return false
    operatingMessageId.value = messageId
    try {
      const res = await callEdit(chatId.value, messageId, content)
      if (res?.success) {
        toast.success(t('messages.editSuccess'))
        return true
      }
      toast.error(failureText(res, 'messages.editFailed'))
      return false
    } catch (err) {
      listLog.error('MsgList handleEdit error:', err)
      toast.error((err instanceof Error && err.message) || t('messages.editFailed'))
      return false
    } finally {
      if (operatingMessageId.value === messageId) operatingMessageId.value = null
    }
  }

  /** Asks again from the message's question (edited to `content` when given); the turn keeps its earlier answers as versions. */
  async function retryMessage(messageId: string, content?: MessageContent): Promise<boolean> {
    if (refuseWhenBusy()) return false
    try {
      const res = await callResend(chatId.value, messageId, content)
      if (res?.success) return true
      toast.error(failureText(res, 'messages.retryFailed'))
      return false
    } catch (err) {
      listLog.error('MsgList handleRetry error:', err)
      toast.error((err instanceof Error && err.message) || t('errors.networkError'))
      return false
    }
  }

  /** Shows another version of a turn; the list follows from the core. */
  async function showVersion(turn: string, index: number): Promise<boolean> {
    if (refuseWhenBusy()) return false
    try {
      const res = await callShowVersion(chatId.value, turn, index)
      if (res?.success) return true
      toast.error(failureText(res, 'messages.versionFailed'))
      return false
    } catch (err) {
      listLog.error('MsgList showVersion error:', err)
      toast.error((err instanceof Error && err.message) || t('messages.versionFailed'))
      return false
    }
  }

  return {
    chatId,
    messages,
    turns,
    turnCount,
    lastTurns,
    turnsFrom,
    turnFirstId,
    turnIndexOf,
    startForSize,
    isLoading,
    error,
    hasLoadedInitialData,
    loadCount,
    messageCount,
    hasMessages,
    latestMessage,
    operatingMessageId,
    setChatId,
    refresh,
    release,
    deleteMessage,
    editMessage,
    retryMessage,
    showVersion,
  }
})
