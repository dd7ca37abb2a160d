// The MCP settings section's actions over the core: each one calls the bridge, shows its
// notice and leaves the list to the live `mcp.changed` mirror. A server whose command waits
// for the user's confirmation opens the consent dialog.
import { computed, ref } from 'vue'
import { toast } from 'vue-sonner'
import { mcpApi, type McpResult, type McpServer, type McpServerForm, type McpServerState } from '../../api/mcp'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'
import { useMcpStore } from '../../stores/mcp'

const log = createLogger('McpSettingComponent')

/** The window's words for a form failure the core names; otherwise the core's own text. */
export function formErrorText(res: McpResult | undefined, fallbackKey: string): string {
  const codes: Record<string, string> = {
    missingFields: 'mcp.settings.missingFields',
    invalidJson: 'mcp.settings.invalidJson',
    apiKeyRequired: 'mcp.settings.apiKeyRequired',
    commandChanged: 'mcp.settings.commandChanged',
  }
  if (res?.errorCode && codes[res.errorCode]) return t(codes[res.errorCode])
  return res?.error || t(fallbackKey)
}

export type StatusTone = 'green' | 'yellow' | 'red' | 'grey'

/** The status line of a row and its colour. */
export function statusOf(server: Pick<McpServer, 'enabled'>, state: McpServerState | null | undefined): { text: string; tone: StatusTone } {
  if (!server.enabled) return { text: t('mcp.settings.statusDisabled'), tone: 'grey' }
  if (!state) return { text: t('mcp.settings.statusNotConnected'), tone: 'grey' }
  if (state.consentRequired) return { text: t('mcp.settings.statusConsent'), tone: 'yellow' }
  switch (state.status) {
    case 'connected':
      return { text: t('mcp.settings.statusConnected', { count: state.tools.length }), tone: 'green' }
    case 'connecting':
      return { text: t('mcp.settings.statusConnecting'), tone: 'yellow' }
    case 'error':
      return { text: t('mcp.settings.statusError', { message: state.error || t('mcp.settings.unknownError') }), tone: 'red' }
    default:
      return { text: t('mcp.settings.statusNotConnected'), tone: 'grey' }
  }
}

/** What a row shows as the address: the (masked) URL, or the command line. */
export function addressOf(server: McpServer): string {
  if (server.command) return [server.command, ...(server.args ?? [])].join(' ')
  return server.url
}

export function useMcpSettings() {
  const store = useMcpStore()
  const loading = ref(false)
  const consent = ref<{ server: McpServer; commandLine: string } | null>(null)
  const servers = computed(() => store.servers)

  function askConsentIfNeeded(server: McpServer | undefined, state?: McpServerState | null): void {
    const line = (state ?? server?.state)?.consentRequired
    if (server && line) consent.value = { server, commandLine: line }
  }

  async function load(): Promise<void> {
    loading.value = true
    try {
      await mcpApi.initialize()
      await store.load()
    } catch (err) {
      log.error('加载服务器列表失败:', err)
      toast.error(t('mcp.settings.loadFailed'))
    } finally {
      loading.value = false
    }
  }

  async function add(form: McpServerForm): Promise<boolean> {
    try {
      const res = await mcpApi.addServer(form)
      if (!res?.success) {
        toast.error(formErrorText(res, 'mcp.settings.addFailed'))
        return false
      }
      toast.success(t('mcp.settings.added'))
      askConsentIfNeeded(res.server)
      return true
    } catch (err) {
      toast.error(err instanceof Error && err.message ? err.message : t('mcp.settings.addFailed'))
      return false
    }
  }

  async function update(id: string, form: McpServerForm): Promise<boolean> {
    try {
      const res = await mcpApi.updateServer(id, form)
      if (!res?.success) {
        toast.error(formErrorText(res, 'mcp.settings.updateFailed'))
        return false
      }
      toast.success(t('mcp.settings.updated'))
      askConsentIfNeeded(res.server)
      return true
    } catch (err) {
      toast.error(err instanceof Error && err.message ? err.message : t('mcp.settings.updateFailed'))
      return false
    }
  }

  async function setEnabled(server: McpServer, enabled: boolean): Promise<void> {
    try {
      const res = await mcpApi.setServerEnabled(server.id, enabled)
      if (!res?.success) throw new Error(res?.error || 'switch failed')
      askConsentIfNeeded(res.server)
    } catch (err) {
      log.error('切换服务器状态失败:', err)
      toast.error(t('mcp.settings.toggleFailed'))
    }
  }

  async function reconnect(server: McpServer): Promise<void> {
    try {
      const res = await mcpApi.reconnectServer(server.id)
      if (res?.connected) toast.success(t('mcp.settings.reconnected'))
      else if (res?.state?.consentRequired) askConsentIfNeeded(server, res.state)
      else toast.error(t('mcp.settings.reconnectFailed'))
    } catch (err) {
      log.error('重新连接失败:', err)
      toast.error(t('mcp.settings.reconnectFailed'))
    }
  }

  async function remove(server: McpServer): Promise<void> {
    try {
      const res = await mcpApi.deleteServer(server.id)
      if (!res?.success) throw new Error(res?.error || 'delete failed')
      toast.success(t('mcp.settings.deleted'))
    } catch (err) {
      log.error('删除服务器失败:', err)
      toast.error(t('mcp.settings.deleteFailed'))
    }
  }

  async function allowCommand(): Promise<void> {
    const pending = consent.value
    consent.value = null
    if (!pending) return
    try {
      const res = await mcpApi.confirmCommand(pending.server.id, pending.commandLine)
      if (!res?.success) toast.error(formErrorText(res, 'mcp.settings.reconnectFailed'))
      else if (!res.connected) toast.error(t('mcp.settings.reconnectFailed'))
    } catch (err) {
      log.error('确认命令失败:', err)
      toast.error(t('mcp.settings.reconnectFailed'))
    }
  }

  return { servers, loading, consent, load, add, update, setEnabled, reconnect, remove, allowCommand, askConsentIfNeeded }
}
