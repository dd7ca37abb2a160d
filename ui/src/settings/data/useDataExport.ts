// The data screen's exports: build each file from the core's data and save it (the save dialog
// in the desktop window, a download in a browser tab). A cancelled dialog is not a failure.
import { computed, reactive, ref } from 'vue'
import { toast } from 'vue-sonner'
import { getBridge } from '../../bridge'
import { providersApi, type ProviderSnapshot } from '../../api/providers'
import { saveTextFile } from '../../components/sidebar/saveTextFile'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'
import {
  chatHistoryFile,
  chatHistoryJson,
  chatHistoryMarkdown,
  modelConfigFile,
  modelConfigText,
  type ExportedChat,
  type ExportedProvider,
  type HistoryFormat,
} from './exportFormats'

const log = createLogger('DataExport')

async function providersForExport(includeKeys: boolean): Promise<ExportedProvider[]> {
  const { providers } = await providersApi.list()
  return Promise.all(
    providers.map(async (p: ProviderSnapshot) => {
      const { apiKey: _masked, ...rest } = p
      if (!includeKeys) return rest
      // The list carries masked keys; the stored key is read only for the file.
      const revealed = await providersApi.revealApiKey(p.key)
      if (!revealed?.success) throw new Error(revealed?.error || t('dataExport.exportFailed'))
      return revealed.apiKey === undefined ? rest : { ...rest, apiKey: revealed.apiKey }
    }),
  )
}

export function useDataExport() {
  // Held by the screen only: Markdown again whenever the screen is shown.
  const chatHistoryExportFormat = ref<HistoryFormat>('markdown')
  const includeApiKeys = ref(true)
  const isExporting = reactive({ modelConfig: false, chatHistory: false })
  const chatHistoryFormatLabel = computed(() =>
    chatHistoryExportFormat.value === 'json' ? t('dataExport.formatJson') : t('dataExport.formatMarkdown'),
  )

  async function exportChatHistory(): Promise<void> {
    if (isExporting.chatHistory) return
    isExporting.chatHistory = true
    try {
      const res = await getBridge().call<{ success: boolean; error?: string; data?: ExportedChat[] }>('chat.exportHistory')
      if (!res?.success || !res.data) throw new Error(res?.error || t('dataExport.exportFailed'))
      const now = new Date()
      const format = chatHistoryExportFormat.value
      const text =
        format === 'json'
          ? chatHistoryJson(res.data, now)
          : chatHistoryMarkdown(res.data, now, {
              user: t('dataExport.user'),
              assistant: t('dataExport.assistant'),
              tool: t('dataExport.tool'),
              newChat: t('chat.renameModal.newChatDefault'),
              localTime: (ms) => new Date(ms).toLocaleString(),
            })
      const file = chatHistoryFile(format, now)
      if (await saveTextFile(file.name, text, [file.filter], file.mimeType)) toast.success(t('dataExport.chatHistoryExportSuccess'))
    } catch (err) {
      log.error('导出会话历史记录失败:', err)
      toast.error(t('dataExport.chatHistoryExportFailed'))
    } finally {
      isExporting.chatHistory = false
    }
  }

  async function exportModelConfig(): Promise<void> {
    if (isExporting.modelConfig) return
    isExporting.modelConfig = true
    try {
      const now = new Date()
      const text = modelConfigText(await providersForExport(includeApiKeys.value), now)
      const file = modelConfigFile(now)
      if (await saveTextFile(file.name, text, [file.filter], file.mimeType)) toast.success(t('dataExport.modelConfigExportSuccess'))
    } catch (err) {
      log.error('导出模型配置失败:', err)
      toast.error(t('dataExport.modelConfigExportFailed'))
    } finally {
      isExporting.modelConfig = false
    }
  }

  return { chatHistoryExportFormat, chatHistoryFormatLabel, includeApiKeys, isExporting, exportChatHistory, exportModelConfig }
}
