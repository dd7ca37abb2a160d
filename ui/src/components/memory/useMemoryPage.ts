// The behaviour of the "My Memory" screen: edit and save, generate (and stop), clear with
// confirmation, and the notices of each outcome.
import { computed, ref } from 'vue'
import { toast } from 'vue-sonner'
import type { MemoryResult } from '../../api/memory'
import { t } from '../../i18n'
import { useMemoryStore } from '../../stores/memory'

/** The notice of a generation's outcome: a catalogue key and its kind. */
export function generationNotice(res: MemoryResult): { kind: 'success' | 'info' | 'error'; key: string } {
  if (res.success) return { kind: 'success', key: 'memory.generateSuccess' }
  if (res.cancelled) return { kind: 'info', key: 'memory.generationCancelled' }
  return { kind: 'error', key: res.errorKey || 'memory.generateFailed' }
}

export function useMemoryPage() {
  const memory = useMemoryStore()
  const editing = ref(false)
  const draft = ref('')
  const confirmClear = ref(false)

  const generateLabel = computed(() => {
    if (memory.isGenerating) return 'memory.generating'
    return memory.hasMemory ? 'memory.update' : 'memory.generate'
  })

  function startEdit(): void {
    draft.value = memory.content
    editing.value = true
  }

  function cancelEdit(): void {
    editing.value = false
    draft.value = ''
  }

  async function save(): Promise<void> {
    const res = await memory.setMemory(draft.value.trim())
    if (!res.success) {
      toast.error(res.error || t('memory.generateFailed'))
      return
    }
    editing.value = false
    toast.success(t('memory.saveSuccess'))
  }

  async function generate(): Promise<void> {
    const notice = generationNotice(await memory.generateMemory())
    toast[notice.kind](t(notice.key))
  }

  async function clear(): Promise<void> {
    const res = await memory.clearMemory()
    if (!res.success) {
      toast.error(res.error || t('memory.generateFailed'))
      return
    }
    editing.value = false
    confirmClear.value = false
    toast.success(t('memory.clearSuccess'))
  }

  return { memory, editing, draft, confirmClear, generateLabel, startEdit, cancelEdit, save, generate, clear, stop: memory.cancelGeneration }
}
