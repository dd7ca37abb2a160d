import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick, ref } from 'vue'
import type { PromptRecord } from '../src/api/prompts'
import MemoryPage from '../src/components/memory/MemoryPage.vue'
import { generationNotice } from '../src/components/memory/useMemoryPage'
import { usePromptPicker } from '../src/components/composer/usePromptPicker'
import { useEditAreaStore } from '../src/components/composer/useEditAreaStore'
import { bodyState, filterPrompts, usePromptInNewChat } from '../src/components/prompts/usePromptManager'
import { i18nPlugin, initLocale } from '../src/i18n'
import { usePromptStore } from '../src/stores/prompt'
import { flush, setupCore, type Harness } from './helpers'

const prompt = (id: string, title: string, content: string, updatedAt = 1): PromptRecord => ({
  id,
  title,
  content,
  createdAt: 1,
  updatedAt,
})

describe('prompt search', () => {
  const list = [prompt('a', 'Reviewer', 'review the code carefully'), prompt('b', '', 'Translate into GERMAN'), prompt('c', 'Poet', 'write verse')]
  it.each([
    ['', ['a', 'b', 'c']],
    ['   ', ['a', 'b', 'c']],
    ['CODE', ['a']],
    ['german', ['b']],
    [' poet ', ['c']],
    ['r', ['a', 'b', 'c']],
    ['nothing like it', []],
  ])('%j finds %j', (needle, ids) => {
    expect(filterPrompts(list, needle).map((p) => p.id)).toEqual(ids)
  })

  it.each([
    // isLoading, hasLoaded, total, search, matches, state
    [true, false, 0, '', 0, 'loading'],
    [false, true, 0, '', 0, 'empty'],
    [false, true, 0, 'x', 0, 'empty'],
    [false, true, 3, 'x', 0, 'noResults'],
    [false, true, 3, '  ', 3, 'list'],
    [false, true, 3, 'x', 1, 'list'],
  ] as const)('loading %s, loaded %s, %d prompts, search %j, %d matches: %s', (loading, loaded, total, search, matches, state) => {
    expect(bodyState(loading, loaded, total, search, matches)).toBe(state)
  })
})

describe('memory generation notices', () => {
  it.each([
    [{ success: true }, 'success', 'memory.generateSuccess'],
    [{ success: false, error: 'NO_CHATS', errorKey: 'memory.noChatsFound' }, 'error', 'memory.noChatsFound'],
    [{ success: false, error: 'NO_MODEL_CONFIG', errorKey: 'memory.noModelConfig' }, 'error', 'memory.noModelConfig'],
    [{ success: false, error: '503 overloaded' }, 'error', 'memory.generateFailed'],
    [{ success: false, error: 'CANCELLED', cancelled: true }, 'info', 'memory.generationCancelled'],
  ])('%j shows %s %s', (res, kind, key) => {
    expect(generationNotice(res)).toEqual({ kind, key })
  })
})

describe('prompts with the core', () => {
  let h: Harness
  let stored: PromptRecord[]
  beforeEach(async () => {
    h = await setupCore()
    initLocale('en-US')
    stored = [prompt('p1', 'Reviewer', 'Review this code.', 2), prompt('p2', 'Poet', 'Write a poem.', 1)]
    h.core.handlers.set('prompts.list', () => ({ success: true, data: stored }))
  })

  it('"Use" fills the new-chat draft and leaves the open conversation\'s draft alone', async () => {
    const editArea = useEditAreaStore()
    editArea.loadDraft('chat-a')
    editArea.setInputValue('half-written question')
    editArea.saveDraft('chat-a')
    const pushed: unknown[] = []
    await usePromptInNewChat('Review this code.', { push: async (to: unknown) => void pushed.push(to) } as never)
    expect(editArea.currentChatId).toBe('0')
    expect(editArea.inputValue).toBe('Review this code.')
    expect(editArea.draftInputs).toEqual({ 'chat-a': 'half-written question', '0': 'Review this code.' })
    expect(pushed).toEqual([{ name: 'Layout' }])
  })

  it('a list pushed by the core replaces the held one, newest change first', async () => {
    const store = usePromptStore()
    h.core.broadcast('prompts.changed', { prompts: [prompt('x', 'old', 'o', 1), prompt('y', 'new', 'n', 5)] })
    await flush()
    expect(store.prompts.map((p) => p.id)).toEqual(['y', 'x'])
    expect(store.hasLoaded).toBe(true)
  })

  it('"/" in an empty input opens the filtered list; arrows, Enter and Escape work it', async () => {
    const input = ref('')
    const picker = usePromptPicker(input, (v) => (input.value = v))
    const key = (k: string) => new KeyboardEvent('keydown', { key: k, cancelable: true })

    input.value = 'hello /'
    await nextTick()
    expect(picker.open.value).toBe(false) // not at the start of an empty input

    input.value = ''
    await nextTick()
    input.value = '/'
    await nextTick()
    await flush()
    expect(picker.open.value).toBe(true)
    expect(picker.matches.value.map((p) => p.id)).toEqual(['p1', 'p2'])

    input.value = '/POE'
    await nextTick()
    expect(picker.matches.value.map((p) => p.id)).toEqual(['p2'])
    input.value = '/'
    await nextTick()
    expect(picker.onKeydown(key('ArrowDown'))).toBe(true)
    expect(picker.onKeydown(key('ArrowDown'))).toBe(true) // wraps to the first
    expect(picker.onKeydown(key('ArrowUp'))).toBe(true)
    expect(picker.active.value).toBe(1)
    expect(picker.onKeydown(key('Enter'))).toBe(true)
    expect(input.value).toBe('Write a poem.')
    expect(picker.open.value).toBe(false)
    expect(picker.onKeydown(key('Enter'))).toBe(false) // Enter sends again once closed

    input.value = ''
    await nextTick()
    input.value = '/'
    await nextTick()
    expect(picker.onKeydown(key('Escape'))).toBe(true)
    expect(picker.open.value).toBe(false)
    expect(input.value).toBe('/')
  })
})

describe('memory page states', () => {
  const KEY = 'zentrova:memory:state'
  const record = (over: object) =>
    JSON.stringify({ content: '', lastUpdated: null, isGenerating: false, memoryEnabled: true, ...over })

  it.each([
    ['a fresh install', null, 'memory-empty', 'Generate Memory'],
    ['generating a first memory', record({ isGenerating: true }), 'memory-generating', 'Generating memory...'],
    ['a memory', record({ content: 'User writes C++.', lastUpdated: Date.UTC(2026, 0, 2, 3, 4) }), 'memory-content', 'Update Memory'],
    ['a memory of spaces', record({ content: '   ', lastUpdated: 5 }), 'memory-empty', 'Generate Memory'],
  ])('%s', async (_name, stored, shown, label) => {
    await setupCore(stored ? { [KEY]: stored } : {})
    initLocale('en-US')
    const w = mount(MemoryPage, { global: { plugins: [i18nPlugin] } })
    await flush()
    expect(w.find(`[data-testid="${shown}"]`).exists()).toBe(true)
    expect(w.get('[data-testid="memory-generate"]').text()).toBe(label)
    if (shown === 'memory-content') {
      expect(w.get('[data-testid="memory-updated"]').text()).toMatch(/^Last updated: 01\/02\/2026, \d\d:\d\d/)
      expect(w.find('[data-testid="memory-edit"]').exists()).toBe(true)
    } else {
      expect(w.find('[data-testid="memory-edit"]').exists()).toBe(false)
    }
    w.unmount()
  })
})
