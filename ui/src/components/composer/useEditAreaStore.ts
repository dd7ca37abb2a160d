// "editArea": the input and the unsent drafts, shared by every composer. Drafts live in memory
// only, so they vanish on restart.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { NO_CHAT_ID } from '../../api/chats'

export const useEditAreaStore = defineStore('editArea', () => {
  const inputValue = ref('')
  const draftInputs = ref<Record<string, string>>({})
  const currentChatId = ref(NO_CHAT_ID)
  const hasContent = computed(() => inputValue.value.trim() !== '')

  function setInputValue(value: string): void {
    inputValue.value = value
  }

  function dropDraft(id: string): void {
    if (!(id in draftInputs.value)) return
    const next = { ...draftInputs.value }
    delete next[id]
    draftInputs.value = next
  }

  function clearInput(): void {
    inputValue.value = ''
    dropDraft(NO_CHAT_ID)
    dropDraft(currentChatId.value)
  }

  function saveDraft(id: string = currentChatId.value): void {
    if (inputValue.value.trim() !== '') draftInputs.value = { ...draftInputs.value, [id]: inputValue.value }
    else dropDraft(id)
  }

  function loadDraft(id: string): void {
    currentChatId.value = id
    inputValue.value = draftInputs.value[id] ?? ''
  }

  /** Moves the input from the current conversation to `id`: the old draft is kept. */
  function switchTo(id: string): void {
    if (id === currentChatId.value) return
    saveDraft(currentChatId.value)
    loadDraft(id)
  }

  /**
   * A send from the new-chat screen opened conversation `id`: whatever was typed since (left as
   * the new-chat draft by the screen change, or already in the new composer) moves along.
   */
  function carryNewChatInput(id: string): void {
    const before = currentChatId.value === NO_CHAT_ID ? inputValue.value : (draftInputs.value[NO_CHAT_ID] ?? '')
    const after = currentChatId.value === id ? inputValue.value : ''
    dropDraft(NO_CHAT_ID)
    currentChatId.value = id
    inputValue.value = before + after
  }

  return { inputValue, draftInputs, currentChatId, hasContent, setInputValue, clearInput, saveDraft, loadDraft, switchTo, carryNewChatInput }
})
