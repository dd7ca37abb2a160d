// The behaviour of the "My Prompts" screen: search, the body state, the create/edit dialog,
// delete with confirmation and "Use", which hands a prompt to the new-chat composer.
import { computed, ref } from 'vue'
import type { Router } from 'vue-router'
import { toast } from 'vue-sonner'
import { NO_CHAT_ID } from '../../api/chats'
import type { PromptRecord, PromptResult } from '../../api/prompts'
import { t } from '../../i18n'
import { usePromptStore } from '../../stores/prompt'
import { useEditAreaStore } from '../composer/useEditAreaStore'

/** The prompts whose title or content holds the needle (trimmed, any case); all for a blank needle. */
export function filterPrompts(prompts: readonly PromptRecord[], search: string): PromptRecord[] {
  const needle = search.trim().toLowerCase()
  if (!needle) return [...prompts]
  return prompts.filter((p) => p.title.toLowerCase().includes(needle) || p.content.toLowerCase().includes(needle))
}

export type PromptBodyState = 'loading' | 'empty' | 'noResults' | 'list'

export function bodyState(isLoading: boolean, hasLoaded: boolean, total: number, search: string, matches: number): PromptBodyState {
  if (isLoading) return 'loading'
  if (hasLoaded && total === 0) return 'empty'
  if (total > 0 && search.trim() !== '' && matches === 0) return 'noResults'
  return 'list'
}

function errorText(res: PromptResult<unknown>): string {
  return res.errorKey ? t(res.errorKey) : res.error || 'Unknown error'
}

/** "Use": the prompt becomes the new-chat draft; other conversations' drafts stay as they are. */
export async function usePromptInNewChat(content: string, router: Pick<Router, 'push'>): Promise<void> {
  const editArea = useEditAreaStore()
  editArea.loadDraft(NO_CHAT_ID)
  editArea.setInputValue(content)
  editArea.saveDraft(NO_CHAT_ID)
  await router.push({ name: 'Layout' })
}

export function usePromptManager(router: Pick<Router, 'push'>) {
  const store = usePromptStore()
  const search = ref('')
  const visible = computed(() => filterPrompts(store.prompts, search.value))
  const state = computed(() => bodyState(store.isLoading, store.hasLoaded, store.prompts.length, search.value, visible.value.length))
  const showCount = computed(() => search.value.trim() !== '' && visible.value.length > 0)

  async function open(): Promise<void> {
    if (store.hasLoaded) return
    const res = await store.fetchPrompts()
    if (!res.success) toast.error(t('prompts.loadFailed', { message: res.error ?? '' }))
  }

  // ---- create and edit ----
  const dialogOpen = ref(false)
  const editingId = ref<string | null>(null)
  const mode = ref<'create' | 'edit'>('create')
  const form = ref({ title: '', content: '' })
  const saving = ref(false)

  function openCreate(): void {
    mode.value = 'create'
    editingId.value = null
    form.value = { title: '', content: '' }
    dialogOpen.value = true
  }

  function openEdit(prompt: PromptRecord): void {
    mode.value = 'edit'
    editingId.value = prompt.id
    form.value = { title: prompt.title, content: prompt.content }
    dialogOpen.value = true
  }

  function closeDialog(): void {
    dialogOpen.value = false
    editingId.value = null
    form.value = { title: '', content: '' }
  }

  async function submit(): Promise<void> {
    if (saving.value) return
    if (form.value.content.trim() === '') {
      toast.error(t('prompts.validation.contentRequired'))
      return
    }
    if (mode.value === 'edit' && !editingId.value) {
      toast.error(t('prompts.error', { message: t('prompts.validation.unknownPrompt') }))
      return
    }
    saving.value = true
    try {
      const res =
        mode.value === 'create'
          ? await store.createPrompt(form.value.title, form.value.content)
          : await store.updatePrompt(editingId.value as string, { title: form.value.title, content: form.value.content })
      if (res.success) {
        toast.success(t(mode.value === 'create' ? 'prompts.createSuccess' : 'prompts.updateSuccess'))
        closeDialog()
      } else if (res.errorKey === 'prompts.validation.contentRequired') {
        toast.error(t(res.errorKey))
      } else {
        toast.error(t('prompts.error', { message: errorText(res) }))
      }
    } finally {
      saving.value = false
    }
  }

  // ---- delete ----
  const deleting = ref<PromptRecord | null>(null)

  async function confirmDelete(): Promise<void> {
    const target = deleting.value
    if (!target) return
    const res = await store.deletePrompt(target.id)
    if (res.success) {
      toast.success(t('prompts.deleteSuccess'))
      deleting.value = null
    } else {
      toast.error(t('prompts.error', { message: errorText(res) }))
    }
  }

  return {
    store,
    search,
    visible,
    state,
    showCount,
    open,
    dialogOpen,
    mode,
    form,
    saving,
    openCreate,
    openEdit,
    closeDialog,
    submit,
    deleting,
    confirmDelete,
    use: (prompt: PromptRecord) => usePromptInNewChat(prompt.content, router),
  }
}
