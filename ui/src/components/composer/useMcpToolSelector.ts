// The MCP tool selector's state and actions for the current chat ("0" is the new-chat page):
// the tools of the connected servers grouped by server, the chat's chosen keys, and the
// toggles, which on the new-chat page first create and open a conversation. The core keeps
// the choice and its rules (mcp.toggleTool, mcp.toggleServer).
import { computed, ref, watch, type Ref } from 'vue'
import type { Router } from 'vue-router'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID } from '../../api/chats'
import { mcpApi, type McpToolOption } from '../../api/mcp'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'
import { useMcpStore } from '../../stores/mcp'
import { createAndOpenChat } from './useSend'

const log = createLogger('McpToolSelector')

export interface McpToolGroup {
  serverId: string
  serverName: string
  tools: McpToolOption[]
  allChosen: boolean
  partlyChosen: boolean
}

/** Options grouped by server, groups in order of first appearance. */
export function groupOptions(options: readonly McpToolOption[], chosen: readonly string[]): McpToolGroup[] {
  const groups: McpToolGroup[] = []
  for (const o of options) {
    let g = groups.find((x) => x.serverId === o.serverId)
    if (!g) {
      g = { serverId: o.serverId, serverName: o.serverName || o.serverId, tools: [], allChosen: false, partlyChosen: false }
      groups.push(g)
    }
    g.tools.push(o)
  }
  for (const g of groups) {
    const count = g.tools.filter((tool) => chosen.includes(tool.id)).length
    g.allChosen = g.tools.length > 0 && count === g.tools.length
    g.partlyChosen = count > 0 && count < g.tools.length
  }
  return groups
}

/** "server:tool" for a chosen key, or the key itself when the tool is not offered. */
export function chosenLabels(options: readonly McpToolOption[], chosen: readonly string[]): string[] {
  return chosen.map((key) => {
    const o = options.find((x) => x.id === key)
    return o ? `${o.serverName}:${o.toolName}` : key
  })
}

export function useMcpToolSelector(chatId: Ref<string>, router: Router, onChange: (keys: string[]) => void) {
  const store = useMcpStore()
  const loading = ref(false)
  const hasServers = ref(false)
  const options = ref<McpToolOption[]>([])
  const chosen = ref<string[]>([])

  const groups = computed(() => groupOptions(options.value, chosen.value))
  const labels = computed(() => chosenLabels(options.value, chosen.value))
  const isNewChat = computed(() => !chatId.value || chatId.value === NO_CHAT_ID)

  async function load(): Promise<void> {
    loading.value = true
    try {
      const res = await mcpApi.availableTools(isNewChat.value ? NO_CHAT_ID : chatId.value)
      if (!res?.success) throw new Error(res?.error || 'load failed')
      hasServers.value = (res.servers ?? []).length > 0
      options.value = res.tools ?? []
      chosen.value = isNewChat.value ? [] : res.chosen ?? []
    } catch (err) {
      log.error('加载数据失败:', err)
    } finally {
      loading.value = false
    }
  }

  async function readChosen(): Promise<void> {
    if (isNewChat.value) {
      chosen.value = []
      return
    }
    try {
      const res = await mcpApi.chatTools(chatId.value)
      if (res?.success) chosen.value = res.keys ?? []
    } catch (err) {
      log.error('加载数据失败:', err)
    }
  }

  /** Opening the pop-up loads again unless a load is running. */
  function opened(): void {
    if (!loading.value) void load()
  }

  /** The chat to write to; on the new-chat page a new one, opened. Null when that failed. */
  async function chatToWrite(): Promise<string | null> {
    if (!isNewChat.value) return chatId.value
    try {
      return await createAndOpenChat(router)
    } catch (err) {
      log.error('创建会话失败:', err)
      toast.error(t('mcp.selector.createChatFailed'))
      return null
    }
  }

  async function toggleTool(key: string): Promise<void> {
    const id = await chatToWrite()
    if (!id) return
    try {
      const res = await mcpApi.toggleTool(id, key)
      if (!res?.success) throw new Error(res?.error || 'toggle failed')
      chosen.value = res.keys ?? []
      onChange(chosen.value)
    } catch (err) {
      log.error('切换工具状态失败:', err)
      toast.error(t('mcp.selector.toggleFailed'))
    }
  }

  async function toggleServer(serverId: string): Promise<void> {
    const id = await chatToWrite()
    if (!id) return
    try {
      const res = await mcpApi.toggleServer(id, serverId)
      if (!res?.success) throw new Error(res?.error || 'toggle failed')
      chosen.value = res.keys ?? []
      onChange(chosen.value)
    } catch (err) {
      log.error('切换服务器工具状态失败:', err)
      toast.error(t('mcp.selector.toggleFailed'))
    }
  }

  async function refresh(): Promise<void> {
    loading.value = true
    try {
      const res = await mcpApi.refresh()
      if (!res?.success) throw new Error(res?.error || 'refresh failed')
      loading.value = false
      await load()
      toast.success(t('mcp.selector.refreshed'))
    } catch (err) {
      log.error('刷新失败:', err)
      toast.error(t('mcp.selector.refreshFailed'))
    } finally {
      loading.value = false
    }
  }

  watch(chatId, () => void readChosen())
  // Connections change live (another window, a slow server finishing): offer what is there now.
  watch(
    () => store.servers,
    () => {
      if (!loading.value) void load()
    },
  )

  return { loading, hasServers, options, chosen, groups, labels, isNewChat, load, opened, toggleTool, toggleServer, refresh }
}
