// Sending from the composer: check the model, create the conversation when on the new-chat
// screen, then hand the message to the engine.
import { nextTick, ref } from 'vue'
import type { Router } from 'vue-router'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID, createChat, getCurrentModelConfig, sendMessage, type ModelCheck } from '../../api/chats'
import { t } from '../../i18n'
import { failureText } from '../../lib/failure'
import { logger } from '../../lib/logger'
import { useChatStore } from '../../stores/chat'
import { buildContent, type PendingImage } from './rules'
import { useEditAreaStore } from './useEditAreaStore'

const MODEL_PROBLEMS = ['noModel', 'noProvider', 'providerInactive', 'noApiKey', 'noBaseUrl', 'noModels', 'modelUnavailable']

/** Why the conversation cannot send, in the interface language (the core names the reason). */
export function modelProblemText(check: ModelCheck | undefined): string {
  const reason = check?.reason
  if (reason && MODEL_PROBLEMS.includes(reason))
    return t(`chat.modelCheck.${reason}`, { provider: check?.provider ?? '', model: check?.model ?? '' })
  return check?.error || t('chat.modelCheck.noModel')
}

/** Creates a conversation and opens it; the new id. Used by the send and the tool switches. */
export async function createAndOpenChat(router: Router): Promise<string> {
  const res = await createChat()
  if (!res?.success || !res.chat?.id) throw new Error(failureText(res, 'chat.editArea.createNewChatFailed'))
  await router.push({ name: 'Chat', params: { uuid: res.chat.id } })
  await nextTick()
  return res.chat.id
}

export function showModelError(router: Router, check: ModelCheck | undefined): void {
  toast.error(modelProblemText(check), {
    id: 'model-check',
    duration: 8000,
    action: { label: t('chat.modelCheck.openSettings'), onClick: () => void router.push({ name: 'Setting', params: { tab: 'api' } }) },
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
    // The box empties at once, so whatever is typed while the send goes on is kept as the next
    // message; a send that does not happen puts the text back in front of it.
    const sentText = store.inputValue
    store.setInputValue('')
    const restore = () => store.setInputValue(sentText + store.inputValue)
    let handedOver = false
    try {
      await deps.settled?.()
      let chatId = deps.chatId()
      const check = await getCurrentModelConfig(chatId)
      if (!check?.success) {
        restore()
        showModelError(deps.router, check)
        return false
      }
      if (chatId === NO_CHAT_ID) {
        chatId = await createAndOpenChat(deps.router)
        store.carryNewChatInput(chatId)
      }
      deps.clearPendingImages()
      layout.scrollTo('bottom')
      handedOver = true
      const res = await sendMessage(chatId, content)
      if (!res?.success) {
        if (res?.error) toast.error(failureText(res, 'messages.sendFailed'))
        return false
      }
      return true
    } catch (err) {
      logger.error('[EditArea] 发送消息失败:', err)
      if (!handedOver) restore()
      toast.error((err instanceof Error && err.message) || t('messages.sendFailed'))
      return false
    } finally {
      isSending.value = false
    }
  }

  return { isSending, canSend, send }
}
