// "mcp": a thin mirror of the core's MCP servers with their connection states, kept live by
// `mcp.changed` so every window sees connections change.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { getBridge } from '../bridge'
import { mcpApi, type McpServer } from '../api/mcp'
import { createLogger } from '../lib/logger'

const log = createLogger('McpStore')

export const useMcpStore = defineStore('mcp', () => {
  const servers = shallowRef<McpServer[]>([])
  const loaded = ref(false)

  async function load(): Promise<void> {
    const res = await mcpApi.listServers()
    if (!res?.success) throw new Error(res?.error || 'Failed to list MCP servers')
    servers.value = res.servers ?? []
    loaded.value = true
  }

  mcpApi.onChanged((list) => {
    servers.value = list
    loaded.value = true
  })
  getBridge().onEvent('reconnected', () => {
    if (loaded.value) load().catch((err) => log.warn('Failed to re-read the MCP servers:', err))
  })

  return { servers, loaded, load }
})
