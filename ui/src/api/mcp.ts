// Every bridge call of the MCP screens (docs/bridge.md "MCP servers and tools"). The core owns
// the server records, the connections and every rule; this module only names the calls.
import { getBridge } from '../bridge'

export type McpStatus = 'connecting' | 'connected' | 'disconnected' | 'error'

export interface McpToolDescriptor {
  name: string
  description?: string
  inputSchema?: unknown
}

export interface McpServerState {
  serverId: string
  status: McpStatus | string
  tools: McpToolDescriptor[]
  lastConnectedAt?: number
  error?: string
  /** The exact command line waiting for the user's confirmation. */
  consentRequired?: string
}

/** A server as the core shows it: header values, address keys and environment values masked. */
export interface McpServer {
  id: string
  name: string
  description?: string
  url: string
  headers: Record<string, string>
  enabled: boolean
  createdAt: number
  updatedAt: number
  command?: string
  args?: string[]
  env?: Record<string, string>
  state: McpServerState | null
}

export interface McpServerForm {
  name: string
  url: string
  description?: string
  headersText?: string
  enabled: boolean
  command?: string
  args?: string[]
  envText?: string
}

export interface McpToolOption {
  id: string
  serverId: string
  serverName: string
  toolName: string
  description: string
}

export interface McpPreset {
  id: string
  name: string
  description: string
  requiresApiKey: boolean
  apiKeyPlaceholder: string
  learnMoreUrl: string
  added: boolean
}

export interface McpResult {
  success: boolean
  error?: string
  errorCode?: string
}

const call = <T>(method: string, params?: unknown) => getBridge().call<T>(method, params)

export const mcpApi = {
  listServers: () => call<McpResult & { servers?: McpServer[] }>('mcp.listServers'),
  onChanged: (fn: (servers: McpServer[]) => void) =>
    getBridge().on('mcp.changed', (p: { servers?: McpServer[] }) => {
      if (Array.isArray(p?.servers)) fn(p.servers)
    }),
  initialize: () => call<McpResult>('mcp.initialize'),
  addServer: (form: McpServerForm) => call<McpResult & { server?: McpServer }>('mcp.addServer', form),
  updateServer: (id: string, form: McpServerForm) => call<McpResult & { server?: McpServer }>('mcp.updateServer', { id, ...form }),
  setServerEnabled: (id: string, enabled: boolean) => call<McpResult & { server?: McpServer }>('mcp.setServerEnabled', { id, enabled }),
  reconnectServer: (id: string) => call<McpResult & { connected?: boolean; state?: McpServerState | null }>('mcp.reconnectServer', { id }),
  deleteServer: (id: string) => call<McpResult>('mcp.deleteServer', { id }),
  confirmCommand: (id: string, commandLine: string) =>
    call<McpResult & { connected?: boolean; state?: McpServerState | null }>('mcp.confirmCommand', { id, commandLine }),
  refresh: () => call<McpResult>('mcp.refresh'),
  availableTools: (chatId: string) =>
    call<McpResult & { servers?: { id: string; name: string }[]; tools?: McpToolOption[]; chosen?: string[] }>('mcp.availableTools', { chatId }),
  chatTools: (chatId: string) => call<McpResult & { keys?: string[] }>('mcp.chatTools', { chatId }),
  toggleTool: (chatId: string, key: string) => call<McpResult & { keys?: string[] }>('mcp.toggleTool', { chatId, key }),
  toggleServer: (chatId: string, serverId: string) => call<McpResult & { keys?: string[] }>('mcp.toggleServer', { chatId, serverId }),
  presets: () => call<McpResult & { presets?: McpPreset[] }>('mcp.presets'),
  addPreset: (presetId: string, apiKey: string) => call<McpResult & { server?: McpServer }>('mcp.addPreset', { presetId, apiKey }),
}
