// "chats": the live conversation list, shared by the sidebar and the chat page header. One
// subscription serves every user; it opens with the first `useChatList()` and closes with
// the last.
import { defineStore } from 'pinia'
import { computed, getCurrentScope, onScopeDispose, ref, shallowRef } from 'vue'
import { subscribeChats, type ChatListSubscription, type ChatSummary } from '../api/chats'
import { t } from '../i18n'
import { createLogger } from '../lib/logger'

const log = createLogger('useChatList')

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  return ''
}

export const useChatsStore = defineStore('chats', () => {
  const chats = shallowRef<ChatSummary[]>([])
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  const hasLoadedInitialData = ref(false)

  const chatCount = computed(() => chats.value.length)
  const hasChats = computed(() => chats.value.length > 0)
  const latestChat = computed(() => chats.value[0] ?? null)

  let users = 0
  let subscription: ChatListSubscription | null = null
  // Bumped on every (re)subscribe so a late answer of an older attempt is dropped.
  let generation = 0

  function fail(err: unknown, fallbackKey: string): void {
    error.value = messageOf(err) || t(fallbackKey)
    isLoading.value = false
    chats.value = []
    hasLoadedInitialData.value = true
  }

  function open(showLoading: boolean): void {
    const mine = ++generation
    if (showLoading) isLoading.value = true
    subscribeChats({
      next(list) {
        if (mine !== generation) return
        chats.value = list
        isLoading.value = false
        error.value = null
        hasLoadedInitialData.value = true
      },
      error(err) {
        if (mine !== generation) return
        log.error('订阅聊天列表失败:', err)
        fail(err, 'errors.chatListFailed')
      },
    })
      .then((sub) => {
        if (mine === generation && users > 0) subscription = sub
        else sub.cancel()
      })
      .catch((err) => {
        if (mine !== generation) return
        log.error('创建订阅失败:', err)
        fail(err, 'errors.subscribeFailed')
      })
  }

  function close(): void {
    generation++
    subscription?.cancel()
    subscription = null
  }

  function acquire(): void {
    users++
    if (users === 1) open(false)
  }

  function release(): void {
    users = Math.max(0, users - 1)
    if (users === 0) close()
  }

  /** Drops the subscription and makes it again, showing loading until the first list. */
  function refresh(): void {
    close()
    if (users > 0) open(true)
  }

  /** The list entry of a chat, when the list holds it. */
  function findChat(id: string): ChatSummary | undefined {
    return chats.value.find((c) => c.id === id)
  }

  return { chats, isLoading, error, hasLoadedInitialData, chatCount, hasChats, latestChat, acquire, release, refresh, findChat }
})

/** The live chat list for as long as the calling component (or scope) lives. */
export function useChatList() {
  const store = useChatsStore()
  store.acquire()
  if (getCurrentScope()) onScopeDispose(() => store.release())
  return store
}
