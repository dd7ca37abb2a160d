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

/** Whether the current model takes images, as the core decides it (`capabilities.images`). */
export type VisionSupport = 'supported' | 'unsupported' | 'unknown'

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
