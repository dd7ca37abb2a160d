// Bridge calls of the user memory. The state itself is the key-value entry
// "zentrova:memory:state", which the core writes and every window follows.
//
// Documented in docs/bridge.md ("Engine: conversations and runs", "Memory generation").
import { call } from '../bridge'

export const MEMORY_STATE_KEY = 'zentrova:memory:state'

export interface MemoryRecord {
  content: string
  lastUpdated: number | null
  isGenerating: boolean
  memoryEnabled: boolean
}

export interface MemoryResult {
  success: boolean
  error?: string
  /** Catalogue key of the notice to show for a failure. */
  errorKey?: string
  cancelled?: boolean
}

/** The stored record with the defaults for missing or mistyped fields. */
export function readMemoryRecord(text: string | null): MemoryRecord {
  let stored: Partial<MemoryRecord> = {}
  try {
    const parsed = text ? JSON.parse(text) : null
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed
  } catch {
    // An unreadable record counts as the defaults.
  }
  return {
    content: typeof stored.content === 'string' ? stored.content : '',
    lastUpdated: typeof stored.lastUpdated === 'number' ? stored.lastUpdated : null,
    isGenerating: stored.isGenerating === true,
    memoryEnabled: stored.memoryEnabled !== false,
  }
}

/** Answers when the generation has ended (success, failure or cancel). */
export function generateMemory(): Promise<MemoryResult> {
  return call('memory.generate', {})
}

export function cancelMemoryGeneration(): Promise<{ success: boolean; cancelled: boolean }> {
  return call('memory.cancelGeneration', {})
}

export function setMemory(content: string): Promise<MemoryResult> {
  return call('memory.set', { content })
}

export function clearMemory(): Promise<MemoryResult> {
  return call('memory.clear', {})
}
