// Sending from the composer: check the model, create the conversation when on the new-chat
// screen, then hand the message to the engine.
import { nextTick, ref } from 'vue'
import type { Router } from 'vue-router'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID, createChat, getCurrentModelConfig, sendMessage } from '../../api/chats'
import { logger } from '../../lib/logger'
import { useChatStore } from '../../stores/chat'
import { buildContent, type PendingImage } from './rules'
import { useEditAreaStore } from './useEditAreaStore'

export const NO_MODEL_TEXT = '未找到模型配置，请先设置模型'
export const GO_TO_SETTINGS = '前往设置'

/** Creates a conversation and opens it; the new id. Used by the send and the tool switches. */
export async function createAndOpenChat(router: Router): Promise<string> {
  const res = await createChat()
  if (!res?.success || !res.chat?.id) throw new Error(res?.error || '创建新会话失败')
  await router.push({ name: 'Chat', params: { uuid: res.chat.id } })
  await nextTick()
  return res.chat.id
}

export function showModelError(router: Router, text: string | undefined): void {
  toast.error(text || NO_MODEL_TEXT, {
    duration: 6000,
    action: { label: GO_TO_SETTINGS, onClick: () => void router.push({ name: 'Setting', params: { tab: 'api' } }) },
  })
}

export interface SendDeps {
  router: Router
  chatId: () => string
  pendingImages: () => readonly PendingImage[]
  clearPendingImages: () => void
  /** Work that must land before a message goes out (the new-chat page's tool switch-off). */
  settled?: () => Promise<void>
}

export function useSend(deps: SendDeps) {
  const store = useEditAreaStore()
  const layout = useChatStore()
  const isSending = ref(false)

  function canSend(): boolean {
    return !isSending.value && (store.hasContent || deps.pendingImages().length > 0)
  }

  async function send(): Promise<boolean> {
    if (!canSend()) return false
    const content = buildContent(store.inputValue, deps.pendingImages())
    if (content === null) return false
    isSending.value = true
    try {
      await deps.settled?.()
      let chatId = deps.chatId()
      const check = await getCurrentModelConfig(chatId)
      if (!check?.success) {
        showModelError(deps.router, check?.error)
        return false
      }
      if (chatId === NO_CHAT_ID) {
        chatId = await createAndOpenChat(deps.router)
        store.loadDraft(chatId)
      }
      store.clearInput()
      deps.clearPendingImages()
      layout.scrollTo('bottom')
      const res = await sendMessage(chatId, content)
      if (!res?.success) {
        if (res?.error) toast.error(res.error)
        return false
      }
      return true
    } catch (err) {
      logger.error('[EditArea] 发送消息失败:', err)
      toast.error((err instanceof Error && err.message) || '发送消息失败')
      return false
    } finally {
      isSending.value = false
    }
  }

  return { isSending, canSend, send }
}
