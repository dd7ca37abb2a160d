// Memory injection as the composer sees it: the memory state record of the key-value store
// (the core reads the same record for every request).
import { computed, getCurrentScope, onScopeDispose, shallowRef } from 'vue'
import { setMemoryEnabled } from '../../api/chats'
import { MEMORY_STATE_KEY, readMemoryRecord as read } from '../../api/memory'
import { kv } from '../../lib/kv'
import { logger } from '../../lib/logger'

export function useMemoryToggle() {
  const state = shallowRef(read(kv.get(MEMORY_STATE_KEY)))
  const off = kv.subscribe(MEMORY_STATE_KEY, (text) => (state.value = read(text)))
  if (getCurrentScope()) onScopeDispose(off)

  const hasMemory = computed(() => state.value.content.trim() !== '')
  const memoryEnabled = computed(() => state.value.memoryEnabled)

  /** The core owns the record; its kv.changed brings the new state back. */
  function toggle(): void {
    if (!hasMemory.value) return
    const enabled = !state.value.memoryEnabled
    state.value = { ...state.value, memoryEnabled: enabled }
    setMemoryEnabled(enabled)
      .then((res) => {
        if (res && res.success === false) throw new Error(res.error || 'memory switch failed')
      })
      .catch((err) => {
        logger.error('[EditArea] 更新记忆开关失败:', err)
        state.value = read(kv.get(MEMORY_STATE_KEY))
      })
  }

  return { hasMemory, memoryEnabled, toggle }
}
