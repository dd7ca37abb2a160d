// "prompt": the prompt library as this window holds it. The core keeps the records and the
// rules (trimming, the empty-content check, the order) and pushes the whole list to every
// window after each change, so a prompt made in one window shows in all.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  createPrompt as createCall,
  deletePrompt as deleteCall,
  listPrompts,
  onPromptsChanged,
  updatePrompt as updateCall,
  type PromptRecord,
  type PromptResult,
} from '../api/prompts'
import { getBridge } from '../bridge'
import { createLogger } from '../lib/logger'

const log = createLogger('PromptStore')

function ordered(list: readonly PromptRecord[]): PromptRecord[] {
  return [...list].sort((a, b) => b.updatedAt - a.updatedAt)
}

function failureOf<T>(err: unknown): PromptResult<T> {
  return { success: false, error: err instanceof Error ? err.message : String(err ?? 'Unknown error') }
}

export const usePromptStore = defineStore('prompt', () => {
  const prompts = shallowRef<PromptRecord[]>([])
  const isLoading = ref(false)
  const hasLoaded = ref(false)
  const promptCount = computed(() => prompts.value.length)

  onPromptsChanged((list) => {
    prompts.value = ordered(list)
    hasLoaded.value = true
  })
  getBridge().onEvent('reconnected', () => {
    if (hasLoaded.value) void fetchPrompts()
  })

  async function fetchPrompts(): Promise<PromptResult<PromptRecord[]>> {
    isLoading.value = true
    try {
      const res = await listPrompts()
      if (!res?.success) return { success: false, error: res?.error || 'Unknown error' }
      prompts.value = ordered(res.data ?? [])
      hasLoaded.value = true
      return { success: true, data: prompts.value }
    } catch (err) {
      log.error('[PromptStore] 获取提示词失败:', err)
      return failureOf(err)
    } finally {
      isLoading.value = false
    }
  }

  function upsert(record: PromptRecord): void {
    prompts.value = ordered([...prompts.value.filter((p) => p.id !== record.id), record])
  }

  async function createPrompt(title: string, content: string): Promise<PromptResult> {
    try {
      const res = await createCall(title, content)
      if (res?.success && res.data) upsert(res.data)
      return res
    } catch (err) {
      log.error('[PromptStore] 创建提示词失败:', err)
      return failureOf(err)
    }
  }

  async function updatePrompt(id: string, changes: { title?: string; content?: string }): Promise<PromptResult> {
    try {
      const res = await updateCall(id, changes)
      if (res?.success && res.data) upsert(res.data)
      return res
    } catch (err) {
      log.error('[PromptStore] 更新提示词失败:', err)
      return failureOf(err)
    }
  }

  async function deletePrompt(id: string): Promise<PromptResult<undefined>> {
    try {
      const res = await deleteCall(id)
      if (res?.success) prompts.value = prompts.value.filter((p) => p.id !== id)
      return res
    } catch (err) {
      log.error('[PromptStore] 删除提示词失败:', err)
      return failureOf(err)
    }
  }

  function getPromptById(id: string): PromptRecord | undefined {
    return prompts.value.find((p) => p.id === id)
  }

  return { prompts, isLoading, hasLoaded, promptCount, fetchPrompts, createPrompt, updatePrompt, deletePrompt, getPromptById }
})
