// The two export files: the provider configuration (JSON) and the whole chat history (JSON or
// Markdown). Pure functions of their data and the clock, so every format rule is tested here.
import type { ProviderSnapshot } from '../../api/providers'
import { EXPORT_TEXTS as T } from '../../i18n/exportTexts'

export const EXPORT_VERSION = '1.0.0'

export type HistoryFormat = 'markdown' | 'json'

export interface ExportedMessage {
  role: string
  content: unknown
}

export interface ExportedChat {
  id: string
  short: string
  time: number
  messages?: readonly ExportedMessage[]
}

/** The export's date: four-digit year, month and day in UTC, so shortly after a local midnight
 * east of UTC it is still the previous day. */
export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10)
}

export interface ExportFile {
  name: string
  filter: { name: string; extensions: string[] }
  mimeType: string
}

export function modelConfigFile(now: Date): ExportFile {
  return { name: `${T.modelConfigBase}_${utcDate(now)}.json`, filter: { name: 'JSON files', extensions: ['json'] }, mimeType: 'application/json' }
}

export function chatHistoryFile(format: HistoryFormat, now: Date): ExportFile {
  return format === 'json'
    ? { name: `${T.chatHistoryBase}_${utcDate(now)}.json`, filter: { name: 'JSON files', extensions: ['json'] }, mimeType: 'application/json' }
    : { name: `${T.chatHistoryBase}_${utcDate(now)}.md`, filter: { name: 'Markdown files', extensions: ['md'] }, mimeType: 'text/markdown' }
}

const PROVIDER_KEYS = [
  'key', 'origin', 'displayName', 'apiKey', 'defaultBaseUrl', 'baseUrl', 'isActive', 'showApiKey', 'showBaseUrl', 'showDelete', 'selectedModels',
] as const

/** A provider as exported; `apiKey` is the stored key, or absent when the user leaves keys out. */
export type ExportedProvider = Pick<ProviderSnapshot, (typeof PROVIDER_KEYS)[number]>

export function modelConfigText(providers: readonly ExportedProvider[], now: Date): string {
  const list = providers.map((p) => {
    const out: Record<string, unknown> = {}
    for (const key of PROVIDER_KEYS) {
      const value = p[key]
      if (value === undefined) continue
      out[key] = key === 'selectedModels' && Array.isArray(value) ? [...value] : value
    }
    return out
  })
  const meta = { exportedAt: now.toISOString(), version: EXPORT_VERSION, type: 'model-config', providerCount: list.length }
  return JSON.stringify({ meta, providers: list }, null, 2)
}

export function chatHistoryJson(chats: readonly ExportedChat[], now: Date): string {
  const meta = { exportedAt: now.toISOString(), version: EXPORT_VERSION, type: 'chat-history', conversationCount: chats.length }
  const conversations = chats.map((c) => ({
    id: c.id,
    short: c.short,
    time: c.time,
    messages: (c.messages ?? []).map((m) => ({ role: m.role, content: m.content })),
  }))
  return JSON.stringify({ meta, conversations }, null, 2)
}

export interface MarkdownLabels {
  user: string
  assistant: string
  tool: string
  newChat: string
  /** Local date and time text of a moment. */
  localTime: (ms: number) => string
}

function roleLabel(role: string, labels: MarkdownLabels): string {
  if (role === 'user') return labels.user
  if (role === 'assistant') return labels.assistant
  return labels.tool
}

function body(content: unknown): string {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((part) => (typeof part === 'string' ? part : T.image)).join('')
  return T.image
}

export function chatHistoryMarkdown(chats: readonly ExportedChat[], now: Date, labels: MarkdownLabels): string {
  const lines = [
    T.heading,
    '',
    T.exportedAt + labels.localTime(now.getTime()),
    T.version + EXPORT_VERSION,
    T.type,
    T.count + chats.length,
    '',
    '---',
    '',
  ]
  if (chats.length === 0) lines.push(T.noChats)
  chats.forEach((chat, i) => {
    const messages = chat.messages ?? []
    lines.push(`${T.chat}${i + 1}: ${chat.short || labels.newChat}`, '')
    lines.push(T.createdAt + labels.localTime(chat.time), T.messageCount + messages.length, '')
    if (messages.length > 0) {
      lines.push(T.conversation, '')
      for (const m of messages) lines.push(`#### ${roleLabel(m.role, labels)}`, '', body(m.content), '')
    }
    if (i < chats.length - 1) lines.push('---', '')
  })
  return lines.map((l) => l + '\n').join('')
}
