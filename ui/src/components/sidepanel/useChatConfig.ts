// The side panel's configuration form: loads the conversation (or, on the new-chat screen, the
// defaults for new conversations) and saves every change 300 ms after the last one. Only the
// answer to the latest load counts, and a save always goes to the conversation it was loaded
// from.
import { computed, getCurrentScope, onScopeDispose, reactive, ref, watch, type Ref } from 'vue'
import { toast } from 'vue-sonner'
import {
  NO_CHAT_ID,
  getChat,
  getChatDefaults,
  setChatDefaults,
  updateChatConfig as sendChatConfig,
  type DataResult,
  type MemoryEntry,
} from '../../api/chats'
import { t } from '../../i18n'
import { failureText } from '../../lib/failure'
import { logger } from '../../lib/logger'

export const AUTOSAVE_DELAY_MS = 300
export const REASONING_STRENGTHS = ['default', 'low', 'medium', 'high'] as const

export interface ConfigForm {
  systemPrompt: string
  reasoningStrength: string
  historyMsgCount: number | null
  temperature: number | null
  maxTokens: number | null
  topP: number | null
  frequencyPenalty: number | null
  memoryTable: MemoryEntry[]
}

const NUMBER_FIELDS = ['historyMsgCount', 'temperature', 'maxTokens', 'topP', 'frequencyPenalty'] as const
type NumberField = (typeof NUMBER_FIELDS)[number]

export function normaliseMemoryTable(entries: readonly Partial<MemoryEntry>[] | undefined | null): MemoryEntry[] {
  return (entries ?? [])
    .map((e) => ({ keyword: String(e?.keyword ?? '').trim(), content: String(e?.content ?? '').trim() }))
    .filter((e) => e.keyword !== '' && e.content !== '')
}

function finite(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null
}

/** The values a save would store, as one comparable record. */
export function normalisedValues(form: ConfigForm) {
  return {
    systemPrompt: form.systemPrompt.trim(),
    reasoningStrength: form.reasoningStrength,
    historyMsgCount: finite(form.historyMsgCount),
    temperature: finite(form.temperature),
    maxTokens: finite(form.maxTokens),
    topP: finite(form.topP),
    frequencyPenalty: finite(form.frequencyPenalty),
    memoryTable: JSON.stringify(normaliseMemoryTable(form.memoryTable)),
  }
}
type Baseline = ReturnType<typeof normalisedValues>

// Sampling numbers can be cleared: null removes them from the chat so the model's default
// applies again. The history count is always kept.
const CLEARABLE = new Set<NumberField>(['temperature', 'maxTokens', 'topP', 'frequencyPenalty'])

/** The chat update for the form: finite numbers, cleared ones as null, the table normalised. */
export function buildUpdate(form: ConfigForm): Record<string, unknown> {
  const update: Record<string, unknown> = {
    systemPrompt: form.systemPrompt.trim(),
    reasoningStrength: form.reasoningStrength,
    memoryTable: normaliseMemoryTable(form.memoryTable),
  }
  for (const f of NUMBER_FIELDS) {
    const v = finite(form[f])
    if (v !== null) update[f] = v
    else if (CLEARABLE.has(f)) update[f] = null
  }
  return update
}

/** Writes the configuration of a real conversation; never raises. */
export async function updateChatConfig(chatId: string, changes: Record<string, unknown>): Promise<DataResult> {
  try {
    const res = await sendChatConfig(chatId, changes)
    if (!res?.success) {
      logger.warn('[useChatConfig] 会话配置持久化失败:', res?.error ?? '')
      return { success: false, error: failureText(res, 'chat.config.saveFailed') }
    }
    return { success: true }
  } catch (err) {
    logger.warn('[useChatConfig] 会话配置持久化异常:', err)
    return { success: false, error: (err instanceof Error && err.message) || t('chat.config.saveFailed') }
  }
}

function emptyForm(): ConfigForm {
  return {
    systemPrompt: '',
    reasoningStrength: 'default',
    historyMsgCount: null,
    temperature: null,
    maxTokens: null,
    topP: null,
    frequencyPenalty: null,
    memoryTable: [],
  }
}

export function useChatConfig(isOpen: Ref<boolean>, chatId: Ref<string>, view: Ref<string>) {
  const form = reactive<ConfigForm>(emptyForm())
  const isLoading = ref(false)
  const isSaving = ref(false)
  const isLoaded = ref(false)
  const loadError = ref<string | null>(null)
  let requestId = 0
  let timer: ReturnType<typeof setTimeout> | null = null
  let baseline: Baseline = normalisedValues(form)
  // The conversation whose values the form holds.
  let formChatId: string | null = null
  let previousView = view.value

  function cancelTimer(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function startTimer(): void {
    cancelTimer()
    timer = setTimeout(() => {
      timer = null
      void save(true)
    }, AUTOSAVE_DELAY_MS)
  }

  function differs(a: Baseline, b: Baseline): boolean {
    return (Object.keys(a) as (keyof Baseline)[]).some((k) => a[k] !== b[k])
  }

  function isDirty(): boolean {
    return differs(normalisedValues(form), baseline)
  }

  function fill(values: ConfigForm, id: string): void {
    Object.assign(form, values)
    baseline = normalisedValues(form)
    formChatId = id
    isLoaded.value = true
  }

  async function load(): Promise<void> {
    const current = view.value
    const wasConfig = previousView === 'config'
    previousView = current
    if (current !== 'config') {
      if (wasConfig) {
        cancelTimer()
        await save(false)
      }
      return
    }
    const mine = ++requestId
    if (!isOpen.value || !chatId.value) {
      if (!isOpen.value) {
        cancelTimer()
        void save(false)
        loadError.value = null
      }
      isLoading.value = false
      isLoaded.value = false
      return
    }
    cancelTimer()
    isLoaded.value = false
    loadError.value = null
    const id = chatId.value
    isLoading.value = true
    try {
      if (id === NO_CHAT_ID) {
        const res = await getChatDefaults()
        if (mine !== requestId) return
        if (res?.success === false || !res?.defaults) throw new Error(res?.error || t('messages.loadingFailed'))
        const d = res.defaults
        fill(
          {
            ...emptyForm(),
            systemPrompt: (d.systemPrompt ?? '').trim(),
            reasoningStrength: d.reasoningStrength || 'default',
            historyMsgCount: finite(d.historyMsgCount) ?? 10,
          },
          id,
        )
      } else {
        const res = await getChat(id)
        if (mine !== requestId) return
        if (!res?.success || !res.chat) throw new Error(res?.error || t('messages.loadingFailed'))
        const c = res.chat
        fill(
          {
            systemPrompt: (c.systemPrompt ?? '').trim(),
            reasoningStrength: c.reasoningStrength || 'default',
            historyMsgCount: finite(c.historyMsgCount),
            temperature: finite(c.temperature),
            maxTokens: finite(c.maxTokens),
            topP: finite(c.topP),
            frequencyPenalty: finite(c.frequencyPenalty),
            memoryTable: (c.memoryTable ?? []).map((e) => ({ keyword: e?.keyword ?? '', content: e?.content ?? '' })),
          },
          id,
        )
      }
    } catch (err) {
      if (mine !== requestId) return
      loadError.value = (err instanceof Error && err.message) || t('messages.loadingFailed')
    } finally {
      if (mine === requestId) isLoading.value = false
    }
  }

  async function save(reschedule: boolean): Promise<void> {
    if (!isLoaded.value || isSaving.value || !isDirty() || formChatId === null) return
    const target = formChatId
    const saved = normalisedValues(form)
    const update = buildUpdate(form)
    isSaving.value = true
    try {
      let res: DataResult
      if (target === NO_CHAT_ID) {
        // Only these three shape new conversations; the rest stays in the form.
        const defaults: Record<string, unknown> = { systemPrompt: update.systemPrompt, reasoningStrength: update.reasoningStrength }
        if (update.historyMsgCount !== undefined) defaults.historyMsgCount = update.historyMsgCount
        res = await setChatDefaults(defaults)
      } else {
        res = await updateChatConfig(target, update)
      }
      if (!res?.success) throw new Error(res?.error || t('messages.updateFailed'))
      // A load for another conversation may have replaced the form meanwhile.
      if (formChatId === target) baseline = saved
    } catch (err) {
      toast.error((err instanceof Error && err.message) || t('messages.updateFailed'))
    } finally {
      isSaving.value = false
      // Only edits made while saving start another round; a failed save waits for the next edit.
      if (reschedule && isLoaded.value && formChatId === target && differs(normalisedValues(form), saved)) startTimer()
    }
  }

  /** A number input's new text: not-a-number becomes empty. */
  function setNumber(field: NumberField, text: string): void {
    const trimmed = text.trim()
    const n = trimmed === '' ? NaN : Number(trimmed)
    form[field] = Number.isFinite(n) ? n : null
  }

  function addMemoryEntry(): void {
    form.memoryTable.push({ keyword: '', content: '' })
  }

  function removeMemoryEntry(index: number): void {
    form.memoryTable.splice(index, 1)
  }

  watch(
    form,
    () => {
      if (isLoaded.value && isDirty()) startTimer()
    },
    { deep: true },
  )
  watch([isOpen, chatId, view], () => void load())
  void load()

  if (getCurrentScope())
    onScopeDispose(() => {
      cancelTimer()
      void save(false)
    })

  // Inputs stay usable while a save runs: disabling a focused field would drop the caret on
  // every autosave. Edits made meanwhile are saved right after.
  const inputsDisabled = computed(() => !chatId.value)

  return {
    form,
    isLoading,
    isSaving,
    isLoaded,
    loadError,
    inputsDisabled,
    load,
    save,
    setNumber,
    addMemoryEntry,
    removeMemoryEntry,
  }
}
