// Bridge calls of the prompt library. Documented in docs/bridge.md ("Prompts").
import { call, getBridge } from '../bridge'

export interface PromptRecord {
  id: string
  title: string
  content: string
  createdAt: number
  updatedAt: number
}

export interface PromptResult<T = PromptRecord> {
  success: boolean
  data?: T
  error?: string
  /** Catalogue key of the notice to show for a failure. */
  errorKey?: string
}

export function listPrompts(): Promise<PromptResult<PromptRecord[]>> {
  return call('prompts.list', {})
}

export function createPrompt(title: string, content: string): Promise<PromptResult> {
  return call('prompts.create', { title, content })
}

export function updatePrompt(id: string, changes: { title?: string; content?: string }): Promise<PromptResult> {
  return call('prompts.update', { id, changes })
}

export function deletePrompt(id: string): Promise<PromptResult<undefined>> {
  return call('prompts.delete', { id })
}

/** The whole list after every change, from any window. */
export function onPromptsChanged(fn: (prompts: PromptRecord[]) => void): () => void {
  return getBridge().on('prompts.changed', (p: { prompts: PromptRecord[] }) => fn(p.prompts ?? []))
}
