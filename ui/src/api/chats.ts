// Bridge calls of the chat screens: the chat list, search, chat records and defaults, the
// conversation engine's send/stop, images, tools and file saving. Every name the core answers
// to is written once here.
//
// Documented in docs/bridge.md ("Storage", "Engine", "Host").
import type { FailureRecord } from '../lib/failure'
import { call, getBridge } from '../bridge'
import { sessionValues } from '../lib/session'
import { subscribeLiveList, type LiveListObserver, type LiveListSubscription } from './liveList'

export const NO_CHAT_ID = '0'

export interface MemoryEntry {
  keyword: string
  content: string
}

export interface ChatSummary {
  id: string
  short: string
  /** What the chat shows as its title (the core decides): the title, else the start of its first question, else "". */
  title?: string
  time: number
  lastMsgPreview?: string
  lastMsgTime?: number
  messageCount?: number
  pinned?: boolean
  systemPrompt?: string
  historyMsgCount?: number
  temperature?: number
  maxTokens?: number
  topP?: number
  frequencyPenalty?: number
  model?: string
  provider?: string
  memoryTable?: MemoryEntry[]
  reasoningStrength?: string
}

export interface DataResult {
  success: boolean
  error?: string
}

export interface ImageRef {
  type: 'image'
  imageId: number
  alt?: string
  mimeType?: string
}
export type ContentPart = string | ImageRef
export type MessageContent = string | ImageRef | ContentPart[]

export interface ExportMessage {
  id?: string
  role: string
  content: unknown
}

export interface ChatDefaults {
  systemPrompt: string
  reasoningStrength: string
  historyMsgCount: number
}

// ---- live chat list ----------------------------------------------------------------------

/**
 * One change of the live list. The core sends either the whole list (`rows` with `reset`) or
 * what changed: ids in `removed`, rows in `upserted` as `{ index, row }` with their place in
 * the new list. Rows without an index (or under `added`/`updated`) are placed by activity.
 */
export interface ChatListChange {
  subscription?: string | number
  error?: string
  reset?: boolean
  chats?: ChatSummary[]
  rows?: ChatSummary[]
  removed?: (string | { id: string })[]
  added?: unknown[]
  updated?: unknown[]
  upserted?: unknown[]
}

export type ChatListSubscription = LiveListSubscription
export type ChatListObserver = LiveListObserver<ChatSummary>

/** Activity time: the last message's time, else the creation time, else 0. */
export function activityTime(c: Pick<ChatSummary, 'lastMsgTime' | 'time'>): number {
  return c.lastMsgTime || c.time || 0
}

/** The core's list order: newest activity first; the sort is stable. */
export function sortByActivity<T extends Pick<ChatSummary, 'lastMsgTime' | 'time'>>(chats: readonly T[]): T[] {
  return chats
    .map((c, i) => ({ c, i }))
    .sort((a, b) => activityTime(b.c) - activityTime(a.c) || a.i - b.i)
    .map((x) => x.c)
}

function entryRow(entry: unknown): { index?: number; row: ChatSummary } | null {
  if (!entry || typeof entry !== 'object') return null
  const e = entry as Record<string, unknown>
  const inner = (e.chat ?? e.row) as ChatSummary | undefined
  if (inner && typeof inner === 'object' && typeof inner.id === 'string') {
    return { index: typeof e.index === 'number' ? e.index : undefined, row: inner }
  }
  if (typeof e.id === 'string') return { row: e as unknown as ChatSummary }
  return null
}

/** Applies one change to the previous list and gives the new list (the old one is left alone). */
export function applyChatListChange(previous: readonly ChatSummary[], change: ChatListChange): ChatSummary[] {
  if (Array.isArray(change.chats)) return change.chats.slice()
  if (change.reset && Array.isArray(change.rows)) return change.rows.slice()
  const entries = [...(change.added ?? []), ...(change.updated ?? []), ...(change.upserted ?? [])]
    .map(entryRow)
    .filter((e): e is { index?: number; row: ChatSummary } => e !== null)
  const gone = new Set<string>()
  for (const r of change.removed ?? []) gone.add(typeof r === 'string' ? r : r?.id)
  for (const e of entries) gone.add(e.row.id)
  const next = previous.filter((c) => !gone.has(c.id))
  const placed = entries.filter((e) => e.index !== undefined).sort((a, b) => a.index! - b.index!)
  for (const e of placed) next.splice(Math.min(e.index!, next.length), 0, e.row)
  const loose = entries.filter((e) => e.index === undefined)
  if (loose.length === 0) return next
  return sortByActivity([...next, ...loose.map((e) => e.row)])
}

/**
 * Subscribes to the chat list. The observer gets the whole list first and again after every
 * change; after a reconnect the subscription is made anew.
 */
export function subscribeChats(observer: ChatListObserver): Promise<ChatListSubscription> {
  return subscribeLiveList<ChatSummary, ChatListChange>(
    {
      subscribeMethod: 'chats.subscribe',
      unsubscribeMethod: 'chats.unsubscribe',
      notification: 'chats.changed',
      answerRows: 'chats',
      apply: applyChatListChange,
      isWholeList: (p) => Array.isArray(p.chats) || (p.reset === true && Array.isArray(p.rows)),
      awaitWholeList: false,
      errorKey: 'errors.chatListFailed',
    },
    observer,
  )
}

// ---- chat records ------------------------------------------------------------------------

export interface SearchAnswer {
  results: { chat: ChatSummary }[]
  stats: { searchTime: number } | null
}

export async function searchChats(query: string, limit = 50): Promise<SearchAnswer> {
  const res = await call<{ success?: boolean; error?: string; results?: { chat: ChatSummary }[]; stats?: { searchTime: number } }>(
    'chats.search',
    { query, limit },
  )
  if (res?.success === false) throw new Error(res.error || 'search failed')
  return { results: Array.isArray(res?.results) ? res.results : [], stats: res?.stats ?? null }
}

/** Session key of the knowledge folder chosen on the new-chat page, until a chat is created. */
export const PENDING_KNOWLEDGE_BASE_KEY = 'pending-knowledge-base-path'

/**
 * A new conversation with the current model and provider and the chat defaults. A knowledge
 * folder chosen on the new-chat page goes with it and is then forgotten here.
 */
export async function createChat(title = ''): Promise<DataResult & { chat?: ChatSummary }> {
  const pending = sessionValues.get(PENDING_KNOWLEDGE_BASE_KEY)
  const res = await call<DataResult & { chat?: ChatSummary }>('chat.create', pending ? { title, pendingKnowledgeBasePath: pending } : { title })
  if (res?.success && pending) sessionValues.set(PENDING_KNOWLEDGE_BASE_KEY, null)
  return res
}

export function getChat(id: string): Promise<DataResult & { chat?: ChatSummary }> {
  return call('chats.get', { id })
}

export function updateChat(id: string, changes: Partial<ChatSummary>): Promise<DataResult> {
  return call('chats.update', { id, changes })
}

/** Configuration changes; a number given as null is removed so the default applies again. */
export function updateChatConfig(id: string, changes: Record<string, unknown>): Promise<DataResult> {
  return call('chat.update', { id, changes })
}

/** Stops the chat's runs, deletes it with its messages and names the chat to show next. */
export function deleteChatAndFindNext(id: string): Promise<DataResult & { nextActiveChatId?: string; undoToken?: string }> {
  return call('chat.deleteAndFindNext', { id })
}

export function getChatMessages(chatId: string): Promise<DataResult & { messages?: ExportMessage[] }> {
  return call('messages.list', { chatId })
}

export function getChatDefaults(): Promise<DataResult & { defaults?: ChatDefaults }> {
  return call('chatDefaults.get')
}

export function setChatDefaults(defaults: Partial<ChatDefaults>): Promise<DataResult & { defaults?: ChatDefaults }> {
  return call('chatDefaults.set', { defaults })
}

/** Binds a folder to the chat (checked by the core), or removes it with null. */
export function setKnowledgeBasePath(id: string, path: string | null): Promise<DataResult> {
  return call('chats.update', { id, changes: { knowledgeBasePath: path } })
}

export interface FolderChoice extends DataResult {
  path?: string
  cancelled?: boolean
  /** A browser tab: browse with listFolders, starting at `home`. */
  browse?: boolean
  home?: string
}

/** The desktop window's folder dialog. */
export function chooseFolder(title: string): Promise<FolderChoice> {
  return call('host.chooseFolder', { title })
}

export interface FolderListing extends DataResult {
  path?: string
  parent?: string | null
  home?: string
  folders?: { name: string; path: string }[]
}

/** The sub-folders of a folder (the home folder when empty), for the folder browser. */
export function listFolders(path = ''): Promise<FolderListing> {
  return call('host.listFolders', path ? { path } : {})
}

export function getKnowledgeBasePath(chatId: string): Promise<DataResult & { path?: string | null }> {
  return call('chats.getKnowledgeBasePath', { chatId })
}

// ---- engine ------------------------------------------------------------------------------

export interface ModelCheck extends DataResult {
  model?: string
  provider?: string
  /** What the model can do, decided by the core from its id. */
  capabilities?: { images: 'supported' | 'unsupported' | 'unknown'; reasoning: boolean }
  /** Set when it fails: which check failed (the core's names). */
  reason?: string
}

/** Whether the conversation ("0": the new-chat screen) has a usable model. */
export function getCurrentModelConfig(chatId: string): Promise<ModelCheck> {
  return call('chat.modelConfig', { chatId })
}

/**
 * Starts a run. The core resolves the provider, its key and the title-summary model from the
 * conversation and the settings, so no API key travels through the page.
 */
export function sendMessage(chatId: string, content: MessageContent): Promise<DataResult> {
  return call('chat.send', { chatId, prompt: content })
}

export function stopMessage(chatId: string): Promise<DataResult & { stopped?: number }> {
  return call('chat.stop', { chatId })
}

export function setMemoryEnabled(enabled: boolean): Promise<DataResult> {
  return call('memory.setEnabled', { enabled })
}

// ---- images ------------------------------------------------------------------------------

export async function addImage(
  name: string,
  mimeType: string,
  base64: string,
): Promise<DataResult & FailureRecord & { imageId?: number }> {
  const res = await call<DataResult & FailureRecord & { id?: number }>('images.add', { name, mimeType, data: base64 })
  return { ...res, imageId: res?.id }
}

export function deleteImage(imageId: number): Promise<DataResult> {
  return call('images.delete', { id: imageId })
}

// ---- tool registry -----------------------------------------------------------------------

export interface ToolRecord {
  id: string
  name: string
  description?: string
  enabled: boolean
}

export async function listTools(): Promise<ToolRecord[]> {
  const res = await call<{ tools?: ToolRecord[] }>('tools.list')
  return Array.isArray(res?.tools) ? res.tools : []
}

export function setToolsEnabled(ids: readonly string[], enabled: boolean): Promise<DataResult> {
  return call('tools.setManyEnabled', { ids, enabled })
}

/** Every change of the tool table: the whole list. Returns the unsubscribe function. */
export function onToolsChanged(fn: (tools: ToolRecord[]) => void): () => void {
  return getBridge().on('tools.changed', (p: { tools?: ToolRecord[] }) => {
    if (Array.isArray(p?.tools)) fn(p.tools)
  })
}

// ---- files -------------------------------------------------------------------------------

export interface SaveFilter {
  name: string
  extensions: string[]
}

export interface SaveAnswer {
  success: boolean
  cancelled?: boolean
  download?: boolean
  path?: string
  error?: string
}

export function hostSaveFile(suggestedName: string, text: string, filters: SaveFilter[]): Promise<SaveAnswer> {
  return call('host.saveFile', { suggestedName, text, filters })
}
