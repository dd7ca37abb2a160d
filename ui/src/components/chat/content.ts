// Display helpers over message content (a text, one image reference, or a list of both): what
// the bubbles show, what Copy puts on the clipboard and what Edit starts from.
import type { ImageRef, MessageContent, ModelUsage } from '../../api/messages'
import { t } from '../../i18n'

type Item = string | ImageRef | unknown

function isImage(item: Item): item is ImageRef {
  return !!item && typeof item === 'object' && (item as { type?: unknown }).type === 'image'
}

function imageText(item: ImageRef): string {
  return item.alt ? t('chat.imagePlaceholderNamed', { name: item.alt }) : t('chat.imagePlaceholder')
}

/** Text as is; a list's items joined by newlines, images as placeholders. */
export function contentToText(content: MessageContent | unknown): string {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((i) => (typeof i === 'string' ? i : isImage(i) ? imageText(i) : '')).join('\n')
  if (isImage(content)) return imageText(content)
  return ''
}

/** Text as is; a list's text items joined by newlines; anything else "". */
export function contentTextOnly(content: MessageContent | unknown): string {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.filter((i): i is string => typeof i === 'string').join('\n')
  return ''
}

export function contentImages(content: MessageContent | unknown): ImageRef[] {
  if (Array.isArray(content)) return content.filter(isImage)
  return isImage(content) ? [content] : []
}

/** Text as is; a list without its images (undefined when nothing remains); an image gives undefined. */
export function contentWithoutImages(content: MessageContent | unknown): string | Item[] | undefined {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) {
    const rest = content.filter((i) => !isImage(i))
    return rest.length ? rest : undefined
  }
  return undefined
}

/** The content after an edit to `text`: the earlier images stay after the new text. */
export function rebuildEditedContent(before: MessageContent | undefined | null, text: string): MessageContent {
  if (before === undefined || before === null || typeof before === 'string') return text
  const images = contentImages(before)
  if (Array.isArray(before)) {
    if (images.length === 0) return text
    return text.trim() ? [text, ...images] : images
  }
  if (isImage(before)) return text.trim() ? [text, before] : before
  return text
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

/**
 * Token figures of an answer: the total given, else input + output. A usage record without
 * any count (a service that streams no usage) gives none, so no badge reads as zero tokens;
 * a real zero stays a figure.
 */
export function tokenFigures(usage: ModelUsage | null | undefined): { input: number; output: number; total: number } | null {
  if (!usage) return null
  const isCount = (v: unknown) => typeof v === 'number' && Number.isFinite(v)
  if (!isCount(usage.inputTokens) && !isCount(usage.outputTokens) && !isCount(usage.totalTokens)) return null
  const input = count(usage.inputTokens)
  const output = count(usage.outputTokens)
  const given = usage.totalTokens
  const total = typeof given === 'number' && Number.isFinite(given) ? given : input + output
  return { input, output, total }
}
