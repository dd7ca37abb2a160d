// The composer's pure rules: what a message is made of, which key press sends, which models
// take images and how file sizes read.
import type { ContentPart, ImageRef, MessageContent } from '../../api/chats'

export interface PendingImage {
  imageId: number
  previewUrl: string
  alt: string
  mimeType: string
  file: File
}

/**
 * The message for the input and the pending images: the trimmed text (when not blank) then one
 * image reference per image in the order added. One item goes alone; null when there is nothing.
 */
export function buildContent(input: string, images: readonly Pick<PendingImage, 'imageId' | 'alt' | 'mimeType'>[]): MessageContent | null {
  const parts: ContentPart[] = []
  const text = input.trim()
  if (text) parts.push(text)
  for (const img of images) {
    const ref: ImageRef = { type: 'image', imageId: img.imageId, alt: img.alt, mimeType: img.mimeType }
    parts.push(ref)
  }
  if (parts.length === 0) return null
  return parts.length === 1 ? parts[0] : parts
}

export interface EnterKeyEvent {
  key: string
  metaKey: boolean
  ctrlKey: boolean
  shiftKey?: boolean
  isComposing?: boolean
  keyCode?: number
}

/**
 * What Enter does: 'send'; 'newline' (the composer inserts it, since the browser adds none for
 * Ctrl/Cmd+Enter); 'native' (let the text area add it); null when the key is not ours to handle
 * (not Enter, or an input method is composing). Shift+Enter is always a newline, whatever the
 * send mode: the habit every chat client shares.
 */
export function enterAction(e: EnterKeyEvent, mac: boolean, sendWithModifier: boolean): 'send' | 'newline' | 'native' | null {
  if (e.key !== 'Enter') return null
  if (e.isComposing || e.keyCode === 229) return null
  if (e.shiftKey) return 'native'
  const modifier = mac ? e.metaKey : e.ctrlKey
  if (sendWithModifier) return modifier ? 'send' : 'native'
  return modifier ? 'newline' : 'send'
}

/** Replaces the selection [start, end) with a newline; gives the new text and caret. */
export function insertNewline(value: string, start: number, end: number): { value: string; caret: number } {
  return { value: value.slice(0, start) + '\n' + value.slice(end), caret: start + 1 }
}

/** Which models accept images, by exact id. */
export const modelVisionTable: Readonly<Record<string, { supportsVision: boolean }>> = {
  'gpt-4o': { supportsVision: true },
  'gpt-4o-mini': { supportsVision: true },
  'gpt-4-turbo': { supportsVision: true },
  'gpt-4-turbo-2024-04-09': { supportsVision: true },
  'gpt-4-vision-preview': { supportsVision: true },
  'gpt-4': { supportsVision: false },
  'gpt-3.5-turbo': { supportsVision: false },
  'claude-3-5-sonnet-20241022': { supportsVision: true },
  'claude-3-5-sonnet-20240620': { supportsVision: true },
  'claude-3-5-haiku-20241022': { supportsVision: true },
  'claude-3-opus-20240229': { supportsVision: true },
  'claude-3-sonnet-20240229': { supportsVision: true },
  'claude-3-haiku-20240307': { supportsVision: true },
  'gemini-1.5-pro': { supportsVision: true },
  'gemini-1.5-flash': { supportsVision: true },
  'gemini-pro-vision': { supportsVision: true },
  'gemini-pro': { supportsVision: false },
  'deepseek-chat': { supportsVision: false },
  'deepseek-reasoner': { supportsVision: false },
  'deepseek-r1': { supportsVision: false },
  'llava-1.5-7b': { supportsVision: true },
  'llava-1.5-13b': { supportsVision: true },
  'qwen-vl-chat': { supportsVision: true },
  'qwen-vl-plus': { supportsVision: true },
  'qwen-vl-max': { supportsVision: true },
}

export type VisionSupport = 'supported' | 'unsupported' | 'unknown'

export function getVisionSupport(modelId: string): VisionSupport {
  const row = Object.prototype.hasOwnProperty.call(modelVisionTable, modelId) ? modelVisionTable[modelId] : undefined
  if (!row) return 'unknown'
  return row.supportsVision ? 'supported' : 'unsupported'
}

/** The catalogue key of the image entry's hint. */
export function visionHintKey(support: VisionSupport): string {
  if (support === 'unsupported') return 'chat.editArea.tooltips.modelNotSupported'
  if (support === 'unknown') return 'chat.editArea.tooltips.modelUnknownSupport'
  return 'chat.editArea.image'
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
}

export const DEVELOPER_PHRASE = 'zentrova developer mode'

export function isDeveloperPhrase(input: string): boolean {
  return input.trim().toLowerCase() === DEVELOPER_PHRASE
}

export const INPUT_MIN_HEIGHT = 48
export const INPUT_MAX_HEIGHT = 192

export function clampInputHeight(contentHeight: number): number {
  return Math.min(INPUT_MAX_HEIGHT, Math.max(INPUT_MIN_HEIGHT, contentHeight))
}
