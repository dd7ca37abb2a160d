// Prompts in the composer: "/" typed into an empty input opens the prompt library filtered
// by what follows the slash; arrows move, Enter inserts the chosen prompt's text, Escape closes.
import { computed, ref, watch, type Ref } from 'vue'
import type { PromptRecord } from '../../api/prompts'
import { usePromptStore } from '../../stores/prompt'
import { filterPrompts } from '../prompts/usePromptManager'

export function usePromptPicker(input: Ref<string>, setInput: (value: string) => void) {
  const store = usePromptStore()
  const open = ref(false)
  const active = ref(0)

  const query = computed(() => (input.value.startsWith('/') ? input.value.slice(1) : ''))
  const matches = computed<PromptRecord[]>(() => (open.value ? filterPrompts(store.prompts, query.value) : []))

  watch(input, (value, before) => {
    if (!open.value && before === '' && value === '/') {
      open.value = true
      active.value = 0
      if (!store.hasLoaded && !store.isLoading) void store.fetchPrompts()
      return
    }
    if (open.value && (!value.startsWith('/') || value.includes('\n'))) open.value = false
  })
  watch(matches, (list) => {
    if (active.value >= list.length) active.value = Math.max(0, list.length - 1)
  })

  function choose(prompt: PromptRecord | undefined): void {
    if (!prompt) return
    open.value = false
    setInput(prompt.content)
  }

  /** True when the key was the picker's. */
  function onKeydown(e: KeyboardEvent): boolean {
    if (!open.value || e.isComposing) return false
    const count = matches.value.length
    switch (e.key) {
      case 'ArrowDown':
        if (count) active.value = (active.value + 1) % count
        break
      case 'ArrowUp':
        if (count) active.value = (active.value - 1 + count) % count
        break
      case 'Enter':
        if (!count) return false
        choose(matches.value[active.value])
        break
      case 'Escape':
        open.value = false
        break
      default:
        return false
    }
    e.preventDefault()
    return true
  }

  return { open, active, matches, loading: computed(() => store.isLoading), choose, onKeydown, close: () => (open.value = false) }
}
