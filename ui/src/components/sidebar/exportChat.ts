// One conversation as Markdown, for the row's "Export Chat".
import { getChatMessages, type ChatSummary, type ExportMessage } from '../../api/chats'
import { t } from '../../i18n'
import { saveTextFile } from './saveTextFile'

function roleLabel(role: string): string {
  if (role === 'user') return t('chat.export.user')
  if (role === 'assistant') return t('chat.export.assistant')
  return t('chat.export.tool')
}

function body(content: unknown): string {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((part) => (typeof part === 'string' ? part : '[Image]')).join('')
  return '[Image]'
}

export function chatToMarkdown(chat: Pick<ChatSummary, 'short' | 'time'>, messages: readonly ExportMessage[]): string {
  const title = chat.short || t('chat.renameModal.newChatDefault')
  const lines = [
    `# ${title}`,
    '',
    `**${t('chat.export.createTime')}:** ${new Date(chat.time).toLocaleString()}`,
    `**${t('chat.export.messageCount')}:** ${messages.length}`,
    '',
    '---',
    '',
  ]
  messages.forEach((m, i) => {
    lines.push(`## ${roleLabel(m.role)}`, '', body(m.content), '')
    if (i < messages.length - 1) lines.push('---', '')
  })
  return lines.map((l) => l + '\n').join('')
}

// Titles are written by the model: keep path separators and characters that file systems
// refuse out of the suggested name.
const UNSAFE_NAME = /[\\/:*?"<>|\u0000-\u001f]/g

export function exportFileName(chat: Pick<ChatSummary, 'short'>): string {
  const base = (chat.short || '').replace(UNSAFE_NAME, '_').replace(/^\.+/, '_').trim()
  return `${base || t('chat.export.defaultFileName')}.md`
}

/** Saves the chat; the outcome goes to the console only. */
export async function exportChat(chat: ChatSummary, held?: readonly ExportMessage[]): Promise<boolean> {
  try {
    let messages = held && held.length ? held : null
    if (!messages) {
      const res = await getChatMessages(chat.id)
      if (!res?.success) throw new Error(res?.error || t('chat.export.exportFailed'))
      messages = res.messages ?? []
    }
    const saved = await saveTextFile(
      exportFileName(chat),
      chatToMarkdown(chat, messages),
      [{ name: 'Markdown files', extensions: ['md'] }],
      'text/markdown',
    )
    if (saved) console.info(t('chat.export.exportSuccess'))
    return saved
  } catch (err) {
    console.error(t('chat.export.exportFailed'), err)
    return false
  }
}
