// "memory": the user memory as every window sees it. The record lives in the core's
// key-value store ("zentrova:memory:state"); this store mirrors it and sends changes to the
// core, whose kv.changed brings the new state to every window (the generating flag too).
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import {
  MEMORY_STATE_KEY,
  cancelMemoryGeneration,
  clearMemory as clearMemoryCall,
  generateMemory as generateMemoryCall,
  readMemoryRecord,
  setMemory as setMemoryCall,
  type MemoryResult,
} from '../api/memory'
import { kv } from '../lib/kv'
import { createLogger } from '../lib/logger'

const log = createLogger('memory')

function failureOf(err: unknown, errorKey?: string): MemoryResult {
  return { success: false, error: err instanceof Error ? err.message : String(err), errorKey }
}

export const useMemoryStore = defineStore('memory', () => {
  const record = shallowRef(readMemoryRecord(kv.get(MEMORY_STATE_KEY)))
  // The store lives as long as the page, so it follows the entry for good.
  kv.subscribe(MEMORY_STATE_KEY, (text) => (record.value = readMemoryRecord(text)))
  kv.onCleared(() => (record.value = readMemoryRecord(null)))

  // Set while this window's own request runs, so the button is disabled before the core's flag arrives.
  const starting = ref(false)

  const content = computed(() => record.value.content)
  const lastUpdated = computed(() => record.value.lastUpdated)
  const memoryEnabled = computed(() => record.value.memoryEnabled)
  const isGenerating = computed(() => starting.value || record.value.isGenerating)
  const hasMemory = computed(() => record.value.content.trim() !== '')

  async function generateMemory(): Promise<MemoryResult> {
    if (isGenerating.value) return { success: false, error: 'already generating', errorKey: 'memory.generateFailed' }
    starting.value = true
    try {
      return await generateMemoryCall()
    } catch (err) {
      log.error('记忆生成失败:', err)
      return failureOf(err, 'memory.generateFailed')
    } finally {
      starting.value = false
    }
  }

  async function cancelGeneration(): Promise<boolean> {
    try {
      return (await cancelMemoryGeneration()).cancelled
    } catch (err) {
      log.warn('cancel failed:', err)
      return false
    }
  }

  async function setMemory(text: string): Promise<MemoryResult> {
    try {
      return await setMemoryCall(text)
    } catch (err) {
      return failureOf(err)
    }
  }

  async function clearMemory(): Promise<MemoryResult> {
    try {
      return await clearMemoryCall()
    } catch (err) {
      return failureOf(err)
    }
  }

  return { content, lastUpdated, memoryEnabled, isGenerating, hasMemory, generateMemory, cancelGeneration, setMemory, clearMemory }
})
