// Small text rules of the side panel.

/** Catalogue keys of a message status, as the thinking view shows it. */
export const STATUS_LABELS: Record<string, string> = {
  waiting: 'chat.thinkingBlock.waitingResponse',
  thinking: 'chat.thinking',
  generating: 'chat.generating',
  completed: 'chat.thinkingBlock.completed',
  error: 'common.error',
}

export function isLiveStatus(status: unknown): boolean {
  return status === 'waiting' || status === 'thinking' || status === 'generating'
}

/** A one-line preview: runs of white space become one space. */
export function toolPreview(text: string): string {
  return text.replace(/\s+/g, ' ').trim()
}
