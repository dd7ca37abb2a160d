// Row actions of the chat list: open, pin, rename and delete.
import { ref, shallowRef } from 'vue'
import { useRouter, type Router } from 'vue-router'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID, deleteChatAndFindNext, updateChat, type ChatSummary, type DataResult } from '../../api/chats'
import { t } from '../../i18n'
import { logger } from '../../lib/logger'
import { offerUndo } from '../../lib/undoToast'
import { useChatStore } from '../../stores/chat'

export const NARROW_WIDTH = 768

/**
 * Deletes the chat and its messages. Only when it is the open chat does the screen move, to the
 * most recently updated remaining chat or the new-chat page; deleting another chat keeps the
 * user where they are. Yields the undo token and whether the screen moved.
 */
export async function deleteChatAndSwitch(router: Router, id: string): Promise<DataResult & { undoToken?: string; moved?: boolean }> {
  const viewing = router.currentRoute.value.name === 'Chat' && router.currentRoute.value.params.uuid === id
  const res = await deleteChatAndFindNext(id)
  if (!res?.success) return { success: false, error: res?.error }
  if (viewing) {
    const nextId = res.nextActiveChatId
    if (nextId && nextId !== NO_CHAT_ID) await router.push({ name: 'Chat', params: { uuid: nextId } })
    else await router.push({ name: 'Layout' })
  }
  return { success: true, undoToken: res.undoToken, moved: viewing }
}

export function useChatItemActions() {
  const router = useRouter()
  const layout = useChatStore()
  const showRenameModal = ref(false)
  const currentRenameChat = shallowRef<ChatSummary | null>(null)

  async function handleClickChatItem(chat: ChatSummary): Promise<void> {
    await router.push({ name: 'Chat', params: { uuid: chat.id } })
    if (window.innerWidth < NARROW_WIDTH && !layout.isSidebarCollapsed) layout.toggleSidebar()
  }

  async function handlePinChatItem(chat: ChatSummary): Promise<void> {
    const pinned = !chat.pinned
    try {
      const res = await updateChat(chat.id, { pinned })
      if (!res?.success) throw new Error(res?.error || t('messages.updateFailed'))
      toast.success(t(pinned ? 'messages.pinSuccess' : 'messages.unpinSuccess'))
    } catch (err) {
      logger.error('Pin operation failed:', err)
      toast.error(t('messages.pinFailed'))
    }
  }

  function handleRenameChatItem(chat: ChatSummary): void {
    currentRenameChat.value = chat
    showRenameModal.value = true
  }

  async function handleRenameConfirm(id: string, title: string): Promise<void> {
    try {
      const res = await updateChat(id, { short: title })
      if (!res?.success) throw new Error(res?.error || t('messages.updateFailed'))
      toast.success(t('messages.renameSuccess'))
    } catch (err) {
      logger.error('Rename failed:', err)
      toast.error(t('messages.renameFailed'))
    }
  }

  async function handleDeleteChatItem(chat: ChatSummary): Promise<void> {
    try {
      const res = await deleteChatAndSwitch(router, chat.id)
      if (!res.success) {
        toast.error(res.error || t('messages.deleteFailed'))
        return
      }
      // Undo brings the user back to the chat when its deletion moved them away.
      const back = res.moved ? () => router.push({ name: 'Chat', params: { uuid: chat.id } }).then(() => undefined) : undefined
      offerUndo(t('messages.deleteSuccess'), res.undoToken, back)
    } catch (err) {
      toast.error((err instanceof Error && err.message) || t('messages.deleteFailed'))
    }
  }

  return {
    showRenameModal,
    currentRenameChat,
    handleClickChatItem,
    handlePinChatItem,
    handleRenameChatItem,
    handleRenameConfirm,
    handleDeleteChatItem,
  }
}

export type RenameDecision =
  | { kind: 'empty' }
  | { kind: 'noChat' }
  | { kind: 'unchanged' }
  | { kind: 'rename'; id: string; title: string }

/** What the rename dialog does with its input on Confirm. */
export function decideRename(input: string, chat: Pick<ChatSummary, 'id' | 'short'> | null | undefined): RenameDecision {
  const title = input.trim()
  if (!title) return { kind: 'empty' }
  if (!chat) return { kind: 'noChat' }
  if (title === (chat.short ?? '')) return { kind: 'unchanged' }
  return { kind: 'rename', id: chat.id, title }
}
