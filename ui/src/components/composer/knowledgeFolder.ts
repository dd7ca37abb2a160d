// The knowledge folder of the conversation on screen, shared by the composer and the side
// panel. On the new-chat page the choice is pending in the session until a chat is created.
import { ref } from 'vue'
import { NO_CHAT_ID, PENDING_KNOWLEDGE_BASE_KEY, getKnowledgeBasePath, setKnowledgeBasePath } from '../../api/chats'
import { logger } from '../../lib/logger'
import { sessionValues } from '../../lib/session'

export interface ShownFolder {
  chatId: string
  path: string | null
}

export const shownKnowledgeFolder = ref<ShownFolder>({ chatId: NO_CHAT_ID, path: null })

/** Reads the folder of a chat, or the pending choice for the new-chat page. */
export async function loadKnowledgeFolder(chatId: string): Promise<string | null> {
  let path: string | null = null
  if (chatId === NO_CHAT_ID) {
    path = sessionValues.get(PENDING_KNOWLEDGE_BASE_KEY)
  } else {
    try {
      const res = await getKnowledgeBasePath(chatId)
      path = res?.success && res.path ? res.path : null
    } catch (err) {
      logger.error('[EditArea] 刷新知识库配置状态失败:', err)
    }
  }
  shownKnowledgeFolder.value = { chatId, path }
  return path
}

/** Binds (or with null removes) the folder; throws with the core's reason when refused. */
export async function bindKnowledgeFolder(chatId: string, path: string | null): Promise<void> {
  if (chatId === NO_CHAT_ID) {
    sessionValues.set(PENDING_KNOWLEDGE_BASE_KEY, path)
  } else {
    const res = await setKnowledgeBasePath(chatId, path)
    if (!res?.success) throw new Error(res?.error || 'update failed')
    // The core stores the folder's real location; show what it stored.
    if (path !== null) return void (await loadKnowledgeFolder(chatId))
  }
  shownKnowledgeFolder.value = { chatId, path }
}
