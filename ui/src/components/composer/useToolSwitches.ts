// The composer's mirror of the global tool switches and the conversation's knowledge folder.
import { computed, getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { NO_CHAT_ID, listTools, onToolsChanged, setToolsEnabled, type ToolRecord } from '../../api/chats'
import { logger } from '../../lib/logger'
import { bindKnowledgeFolder, loadKnowledgeFolder, shownKnowledgeFolder } from './knowledgeFolder'

export const FETCH_WEB = 'fetchWeb'
export const KNOWLEDGE_BASE_TOOLS = ['knowledgeBase_list', 'knowledgeBase_read', 'knowledgeBase_search'] as const
export const CHAT_HISTORY_TOOLS = ['chatHistory_search', 'chatHistory_getMessages', 'chatHistory_listChats'] as const

export interface ToolFlags {
  fetchWeb: boolean
  knowledgeBase: boolean
  chatHistory: boolean
}

export function toolFlags(tools: readonly ToolRecord[]): ToolFlags {
  const on = new Set(tools.filter((t) => t.enabled).map((t) => t.id))
  return {
    fetchWeb: on.has(FETCH_WEB),
    knowledgeBase: KNOWLEDGE_BASE_TOOLS.every((id) => on.has(id)),
    chatHistory: CHAT_HISTORY_TOOLS.every((id) => on.has(id)),
  }
}

export function useToolSwitches() {
  const flags = shallowRef<ToolFlags>({ fetchWeb: false, knowledgeBase: false, chatHistory: false })
  const knowledgeBasePath = computed(() => shownKnowledgeFolder.value.path)

  const off = onToolsChanged((tools) => (flags.value = toolFlags(tools)))
  if (getCurrentScope()) onScopeDispose(off)

  async function init(chatId: string): Promise<void> {
    try {
      flags.value = toolFlags(await listTools())
      if (chatId !== NO_CHAT_ID) await refreshKnowledgeBase(chatId, false)
    } catch (err) {
      logger.error('[EditArea] 初始化工具状态失败:', err)
    }
  }

  async function refreshKnowledgeBase(chatId: string, switchOffWithoutFolder: boolean): Promise<void> {
    const path = await loadKnowledgeFolder(chatId)
    if (switchOffWithoutFolder && !path && flags.value.knowledgeBase) {
      await setEnabled(KNOWLEDGE_BASE_TOOLS, false)
    }
  }

  async function setEnabled(ids: readonly string[], enabled: boolean): Promise<void> {
    const res = await setToolsEnabled(ids, enabled)
    if (res && res.success === false) throw new Error(res.error || 'tool update failed')
  }

  /** Upkeep when the composer moves to another conversation. */
  async function onChatChanged(chatId: string): Promise<void> {
    try {
      if (chatId === NO_CHAT_ID) {
        // A fresh conversation starts without the tools a previous one switched on.
        const current = toolFlags(await listTools())
        flags.value = current
        if (current.fetchWeb) await setEnabled([FETCH_WEB], false)
        if (current.knowledgeBase) await setEnabled(KNOWLEDGE_BASE_TOOLS, false)
        if (current.chatHistory) await setEnabled(CHAT_HISTORY_TOOLS, false)
        await bindKnowledgeFolder(NO_CHAT_ID, null)
      } else {
        await refreshKnowledgeBase(chatId, true)
      }
    } catch (err) {
      logger.error('[EditArea] 监听工具状态失败:', err)
    }
  }

  /** Re-reads the switches (other windows may have changed them). */
  async function refresh(): Promise<void> {
    try {
      flags.value = toolFlags(await listTools())
    } catch (err) {
      logger.error('[EditArea] 监听工具状态失败:', err)
    }
  }

  async function setChatHistory(enabled: boolean): Promise<void> {
    await setEnabled(CHAT_HISTORY_TOOLS, enabled)
    flags.value = { ...flags.value, chatHistory: enabled }
  }

  /** Binds a folder (pending on the new-chat page) and switches the knowledge-base tools on; null unbinds and switches them off. */
  async function setKnowledgeBase(chatId: string, path: string | null): Promise<void> {
    await bindKnowledgeFolder(chatId, path)
    await setEnabled(KNOWLEDGE_BASE_TOOLS, path !== null)
    flags.value = { ...flags.value, knowledgeBase: path !== null }
  }

  return { flags, knowledgeBasePath, init, refresh, onChatChanged, setChatHistory, setKnowledgeBase }
}
