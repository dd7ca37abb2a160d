import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { toast } from 'vue-sonner'
import Composer from '../src/components/composer/Composer.vue'
import {
  buildContent,
  clampInputHeight,
  enterAction,
  formatFileSize,
  insertNewline,
  isDeveloperPhrase,
  visionHintKey,
} from '../src/components/composer/rules'
import { useEditAreaStore } from '../src/components/composer/useEditAreaStore'
import { usePendingImages } from '../src/components/composer/usePendingImages'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { useChatStore } from '../src/stores/chat'
import { flush, setupCore, type Harness } from './helpers'

const img = (imageId: number) => ({ imageId, alt: `p${imageId}.png`, mimeType: 'image/png' })
const ref = (imageId: number) => ({ type: 'image', ...img(imageId) })

describe('message content', () => {
  it.each([
    ['  hello  ', [], 'hello'],
    ['   ', [], null],
    ['', [img(1)], ref(1)],
    ['text', [img(1), img(2)], ['text', ref(1), ref(2)]],
    [' \n ', [img(3), img(4)], [ref(3), ref(4)]],
  ] as const)('%j with %j images gives %j', (input, images, expected) => {
    expect(buildContent(input, images)).toEqual(expected)
  })
})

describe('Enter key rules', () => {
  const key = (over: Partial<KeyboardEventInit & { isComposing: boolean; keyCode: number }> = {}) => ({
    key: 'Enter',
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    ...over,
  })
  it.each([
    // [event, mac, sendWithModifier, outcome]
    [key(), false, false, 'send'],
    [key({ shiftKey: true }), false, false, 'native'],
    [key({ shiftKey: true }), true, false, 'native'],
    [key({ ctrlKey: true }), false, false, 'newline'],
    [key({ metaKey: true }), true, false, 'newline'],
    [key({ metaKey: true }), false, false, 'send'],
    [key(), false, true, 'native'],
    [key({ shiftKey: true }), false, true, 'native'],
    [key({ shiftKey: true, ctrlKey: true }), false, true, 'native'],
    [key({ ctrlKey: true }), false, true, 'send'],
    [key({ metaKey: true }), true, true, 'send'],
    [key({ ctrlKey: true }), true, true, 'native'],
    [key({ isComposing: true }), false, false, null],
    [key({ keyCode: 229 }), false, false, null],
    [key({ isComposing: true, ctrlKey: true }), false, true, null],
    [{ ...key(), key: 'a' }, false, false, null],
  ] as const)('%j (mac %s, modifier mode %s) → %s', (e, mac, withModifier, outcome) => {
    expect(enterAction(e, mac, withModifier)).toBe(outcome)
  })

  it('replaces the selection with a newline and puts the caret after it', () => {
    expect(insertNewline('hello world', 5, 6)).toEqual({ value: 'hello\nworld', caret: 6 })
    expect(insertNewline('ab', 2, 2)).toEqual({ value: 'ab\n', caret: 3 })
  })
})

describe('image hint and small rules', () => {
  // Which model takes images is the core's (chat.modelConfig capabilities); the page words it.
  it.each([
    ['supported', 'chat.editArea.image'],
    ['unsupported', 'chat.editArea.tooltips.modelNotSupported'],
    ['unknown', 'chat.editArea.tooltips.modelUnknownSupport'],
  ] as const)('%s reads %s', (support, hint) => {
    expect(visionHintKey(support)).toBe(hint)
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 * 1024 + 200_000, '5.2 MB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text)
  })

  it('recognises the developer phrase, clamps the input height', () => {
    expect(isDeveloperPhrase('  Zentrova Developer MODE ')).toBe(true)
    expect(isDeveloperPhrase('zentrova developer mode!')).toBe(false)
    expect([10, 48, 100, 192, 500].map(clampInputHeight)).toEqual([48, 48, 100, 192, 192])
  })
})

describe('drafts', () => {
  beforeEach(async () => {
    await setupCore()
  })

  it('keeps a draft per conversation and drops the new-chat and current draft on clear', () => {
    const s = useEditAreaStore()
    s.setInputValue('draft for new')
    s.switchTo('A')
    expect(s.inputValue).toBe('')
    s.setInputValue('draft A')
    s.switchTo('B')
    s.setInputValue('   ')
    s.switchTo('A')
    expect(s.inputValue).toBe('draft A')
    expect(Object.keys(s.draftInputs).sort()).toEqual(['0', 'A'])
    s.clearInput()
    expect(s.inputValue).toBe('')
    expect(s.draftInputs).toEqual({})
  })
})

describe('pending images', () => {
  afterEach(() => vi.restoreAllMocks())

  it('rejects a PDF among chosen files, stores the image, and removes by id when positions moved', async () => {
    const { core } = await setupCore()
    const error = vi.spyOn(toast, 'error')
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:preview')
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const p = usePendingImages()
    await p.processFiles([new File(['%PDF'], 'doc.pdf', { type: 'application/pdf' }), new File(['png'], 'a.png', { type: 'image/png' })])
    expect(error).toHaveBeenCalledWith('文件 "doc.pdf" 不是有效的图片文件')
    expect(p.pendingImages.value.map((x) => x.alt)).toEqual(['a.png'])
    expect(core.chatData.images.size).toBe(1)

    await p.handleDrop([new File(['%PDF'], 'doc.pdf', { type: 'application/pdf' })])
    expect(error).toHaveBeenLastCalledWith('请拖拽图片文件')

    await p.processFiles([new File(['b'], 'b.png', { type: 'image/png' })])
    const [a, b] = p.pendingImages.value
    await p.removeImage(0, b.imageId) // stale position: found by id
    expect(p.pendingImages.value).toEqual([a])
    expect(revoke).toHaveBeenCalledTimes(1)
    expect(core.chatData.images.has(b.imageId)).toBe(false)
    await p.removeImage(0, 999)
    expect(error).toHaveBeenLastCalledWith('无法找到要移除的图片')
  })

  it('reports a store failure with the retry text and keeps going afterwards', async () => {
    const { core } = await setupCore()
    const error = vi.spyOn(toast, 'error')
    core.chatData.failures.set('images.add', 'disk full')
    const p = usePendingImages()
    await p.processFiles([new File(['a'], 'a.png', { type: 'image/png' })])
    expect(error).toHaveBeenCalledWith('处理图片失败，请重试')
    expect(p.isProcessingImage.value).toBe(false)
    expect(p.pendingImages.value).toEqual([])
  })

  it("shows the store's own failure text with its cause", async () => {
    const { core } = await setupCore()
    const error = vi.spyOn(toast, 'error')
    core.handlers.set('images.add', () => ({
      success: false,
      error: 'disk full',
      errorKey: 'errors.addImageFailed',
      errorParams: { detail: 'disk full' },
    }))
    const p = usePendingImages()
    await p.processFiles([new File(['a'], 'a.png', { type: 'image/png' })])
    expect(error).toHaveBeenCalledWith('添加图片失败: disk full')
    expect(p.pendingImages.value).toEqual([])
  })
})

describe('composer', () => {
  let wrapper: VueWrapper | null = null
  let h: Harness & { router: Router }

  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    vi.restoreAllMocks()
  })

  async function mountComposer(path: string, { model = true, prepare = (_: Harness) => {} } = {}) {
    const settings: Record<string, string> = model ? { 'zentrova:settings:state': JSON.stringify({ currentProvider: 'ollama', currentModel: 'llama3.2:3b' }) } : {}
    const harness = await setupCore(settings)
    harness.core.handlers.get('providers.addModel')!({ key: 'ollama', model: 'llama3.2:3b' })
    prepare(harness)
    initLocale('en-US')
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    await router.isReady()
    h = { ...harness, router }
    wrapper = mount(defineComponent({ components: { Composer }, template: '<Composer />' }), {
      attachTo: document.body,
      global: { plugins: [getActivePinia()!, router, i18nPlugin] },
    })
    await flush()
    return wrapper
  }

  function sends() {
    return h.core.calls.filter((c) => c.method === 'chat.send').map((c) => c.params)
  }

  it('sends from the new-chat screen: creates the chat, opens it and leaves no draft', async () => {
    const w = await mountComposer('/')
    const input = w.get('[data-testid="composer-input"]')
    await input.setValue('  Hello there ')
    await input.trigger('keydown', { key: 'Enter' })
    await flush()
    const [chat] = h.core.chatData.list()
    expect(h.router.currentRoute.value.fullPath).toBe(`/chat/${chat.id}`)
    expect(sends()).toEqual([{ chatId: chat.id, prompt: 'Hello there' }])
    const store = useEditAreaStore()
    expect(store.inputValue).toBe('')
    expect(store.draftInputs).toEqual({})
  })

  it('does not send while an input method composes, and Ctrl+Enter adds a newline', async () => {
    const w = await mountComposer('/')
    const input = w.get('[data-testid="composer-input"]')
    await input.setValue('ni')
    await input.trigger('keydown', { key: 'Enter', isComposing: true })
    await input.trigger('keydown', { key: 'Enter', keyCode: 229 })
    const el = input.element as HTMLTextAreaElement
    el.setSelectionRange(2, 2)
    await input.trigger('keydown', { key: 'Enter', ctrlKey: true })
    await flush()
    expect(sends()).toEqual([])
    expect(useEditAreaStore().inputValue).toBe('ni\n')
  })

  it('with the modifier setting on, Enter alone does not send and Ctrl+Enter does', async () => {
    const w = await mountComposer('/')
    const { useSettingsStore } = await import('../src/stores/settings')
    useSettingsStore().set('sendMessageWithModifier', true)
    const input = w.get('[data-testid="composer-input"]')
    await input.setValue('x')
    await input.trigger('keydown', { key: 'Enter' })
    await flush()
    expect(sends()).toEqual([])
    await input.trigger('keydown', { key: 'Enter', ctrlKey: true })
    await flush()
    expect(sends()).toHaveLength(1)
  })

  it.each([
    ['en-US', 'No model is chosen yet. Add a provider and a model in the settings first.', 'Model settings'],
    ['zh-CN', '请先前往设置页面配置 AI 模型和服务商。', '前往设置'],
  ])('stops before creating anything when no model is chosen, saying so in %s with a way to the settings', async (lang, message, label) => {
    const error = vi.spyOn(toast, 'error')
    const w = await mountComposer('/', { model: false })
    initLocale(lang)
    await w.get('[data-testid="composer-input"]').setValue('hi')
    await w.get('[data-testid="send-button"]').trigger('click')
    await flush()
    expect(h.core.calls.some((c) => c.method === 'chat.create')).toBe(false)
    expect(error).toHaveBeenCalledTimes(1)
    const [text, options] = error.mock.calls[0] as [string, any]
    expect(text).toBe(message)
    expect(options.action.label).toBe(label)
    options.action.onClick()
    await flush()
    expect(h.router.currentRoute.value.fullPath).toBe('/setting/api')
    expect(useEditAreaStore().inputValue).toBe('hi')
  })

  it('names the provider when its key is missing', async () => {
    const error = vi.spyOn(toast, 'error')
    const w = await mountComposer('/')
    // The check is the core's (tests/contract); the page words the reason it gives.
    h.core.handlers.set('chat.modelConfig', () => ({ success: false, reason: 'noApiKey', provider: 'Ollama', error: '供应商 Ollama 未设置 API 密钥' }))
    await w.get('[data-testid="composer-input"]').setValue('hi')
    await w.get('[data-testid="send-button"]').trigger('click')
    await flush()
    expect(error.mock.calls[0][0]).toContain('Ollama')
    expect((error.mock.calls[0][1] as any).action.label).toBe('Model settings')
  })

  it('shows Stop instead of Send while the open conversation streams, and Stop asks the engine', async () => {
    const w0 = await mountComposer('/')
    const chat = h.core.chatData.addChat({ short: 'x' })
    await h.router.push(`/chat/${chat.id}`)
    await flush()
    expect(w0.find('[data-testid="stop-button"]').exists()).toBe(false)
    useChatStore().setChatBusy(chat.id, true)
    await flush()
    await w0.get('[data-testid="stop-button"]').trigger('click')
    await flush()
    expect(h.core.calls.filter((c) => c.method === 'chat.stop').map((c) => c.params)).toEqual([{ chatId: chat.id }])
    expect(w0.find('[data-testid="send-button"]').exists()).toBe(true)
  })

  it('keeps drafts per conversation across route changes', async () => {
    const w = await mountComposer('/')
    const a = h.core.chatData.addChat({ short: 'A' })
    const b = h.core.chatData.addChat({ short: 'B' })
    await h.router.push(`/chat/${a.id}`)
    await flush()
    const input = w.get('[data-testid="composer-input"]')
    await input.setValue('half a thought')
    await h.router.push(`/chat/${b.id}`)
    await flush()
    expect((input.element as HTMLTextAreaElement).value).toBe('')
    await h.router.push(`/chat/${a.id}`)
    await flush()
    expect((input.element as HTMLTextAreaElement).value).toBe('half a thought')
  })

  it('switches web fetch and all-on tool groups off for everyone when moving to the new-chat screen', async () => {
    await mountComposer('/')
    const chat = h.core.chatData.addChat({ short: 'A', knowledgeBasePath: '/kb' })
    await h.router.push(`/chat/${chat.id}`)
    await flush()
    h.core.handlers.get('tools.setEnabled')!({ ids: ['fetchWeb', 'chatHistory_search', 'chatHistory_getMessages', 'chatHistory_listChats', 'knowledgeBase_list'], enabled: true })
    await h.router.push('/')
    await flush()
    const on = h.core.chatData.tools.filter((t) => t.enabled).map((t) => t.id)
    // The knowledge-base group was not all on, so it is left as it was.
    expect(on).toEqual(['knowledgeBase_list'])
  })

  it('switches the chat-history tools off when a fresh load opens on the new-chat screen, before the first send', async () => {
    await mountComposer('/', {
      prepare: (harness) =>
        void harness.core.handlers.get('tools.setEnabled')!({ ids: ['chatHistory_search', 'chatHistory_getMessages', 'chatHistory_listChats'], enabled: true }),
    })
    expect(h.core.chatData.tools.filter((t) => t.enabled)).toEqual([])
  })

  it('switches the knowledge-base tools off on a conversation without a folder', async () => {
    await mountComposer('/')
    const chat = h.core.chatData.addChat({ short: 'A' })
    h.core.handlers.get('tools.setEnabled')!({ ids: ['knowledgeBase_list', 'knowledgeBase_read', 'knowledgeBase_search'], enabled: true })
    await flush()
    await h.router.push(`/chat/${chat.id}`)
    await flush()
    expect(h.core.chatData.tools.filter((t) => t.enabled)).toEqual([])
  })

  it('sends text and images as one list in the order added and clears the thumbnails', async () => {
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:preview')
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const w = await mountComposer('/')
    const chat = h.core.chatData.addChat({ short: 'A' })
    await h.router.push(`/chat/${chat.id}`)
    await flush()
    const fileInput = w.get('[data-testid="image-input"]').element as HTMLInputElement
    const files = [new File(['1'], 'one.png', { type: 'image/png' }), new File(['2'], 'two.jpg', { type: 'image/jpeg' })]
    Object.defineProperty(fileInput, 'files', { value: files, configurable: true })
    await w.get('[data-testid="image-input"]').trigger('change')
    await flush()
    expect(w.findAll('.thumb')).toHaveLength(2)
    await w.get('[data-testid="composer-input"]').setValue('look')
    await w.get('[data-testid="send-button"]').trigger('click')
    await flush()
    expect(sends()).toEqual([
      {
        chatId: chat.id,
        prompt: [
          'look',
          { type: 'image', imageId: 1, alt: 'one.png', mimeType: 'image/png' },
          { type: 'image', imageId: 2, alt: 'two.jpg', mimeType: 'image/jpeg' },
        ],
      },
    ])
    expect(w.findAll('.thumb')).toHaveLength(0)
  })

  async function openMenu(w: VueWrapper) {
    const trigger = w.get('[data-testid="more-actions"]')
    await trigger.trigger('keydown', { key: 'Enter' })
    await flush()
    return (action: string) => document.querySelector<HTMLElement>(`[data-action="${action}"]`)
  }

  it('disables Image for a model without vision, toggles the chat-history tools and keeps memory off without memory', async () => {
    const w = await mountComposer('/')
    h.core.handlers.get('providers.addModel')!({ key: 'ollama', model: 'gpt-4' })
    h.core.chatData.modelCapabilities.set('gpt-4', { images: 'unsupported', reasoning: false })
    const chat = h.core.chatData.addChat({ short: 'A', model: 'gpt-4', provider: 'ollama' })
    await h.router.push(`/chat/${chat.id}`)
    await flush()
    const item = await openMenu(w)
    expect(item('image')?.hasAttribute('data-disabled')).toBe(true)
    expect(item('image')?.getAttribute('title')).toBe('Current model does not support images')
    expect(item('memory')?.hasAttribute('data-disabled')).toBe(true)
    expect(item('memory')?.getAttribute('title')).toBe('No memory yet, generate it on the memory page first')
    item('chat-history')!.click()
    await flush()
    expect(h.core.chatData.tools.filter((t) => t.enabled).map((t) => t.id)).toEqual([
      'chatHistory_search',
      'chatHistory_getMessages',
      'chatHistory_listChats',
    ])
    // The menu stays open and shows the switch on.
    expect(item('chat-history')?.getAttribute('data-checked')).toBe('true')
  })

  it('an unlisted model keeps Image enabled with the uncertainty hint', async () => {
    const w = await mountComposer('/')
    const item = await openMenu(w)
    expect(item('image')?.hasAttribute('data-disabled')).toBe(false)
    expect(item('image')?.getAttribute('title')).toBe('Please ensure model supports images')
  })

  it('binds a folder chosen in the folder browser on the new-chat page to the chat it creates, and unbinds it there', async () => {
    const w = await mountComposer('/')
    h.core.handlers.set('host.listFolders', (p: { path?: string }) =>
      p.path === '/home/u/notes'
        ? { success: true, path: '/home/u/notes', parent: '/home/u', home: '/home/u', folders: [] }
        : { success: true, path: '/home/u', parent: '/home', home: '/home/u', folders: [{ name: 'notes', path: '/home/u/notes' }] },
    )
    const kbOn = () => h.core.chatData.tools.filter((t) => t.enabled).map((t) => t.id)
    let item = await openMenu(w)
    expect(item('knowledge-base')?.getAttribute('title')).toBe('Choose a folder whose files the model can list, read and search')
    item('knowledge-base')!.click()
    await flush()
    const dialog = () => document.querySelector<HTMLElement>('[data-testid="folder-browser"]')
    expect(dialog()).not.toBeNull()
    dialog()!.querySelector<HTMLElement>('[data-testid="folder-entry"][data-name="notes"]')!.click()
    await flush()
    dialog()!.querySelector<HTMLElement>('[data-testid="folder-choose"]')!.click()
    await flush()
    expect(dialog()).toBeNull()
    expect(sessionStorage.getItem('pending-knowledge-base-path')).toBe('/home/u/notes')
    expect(kbOn()).toEqual(['knowledgeBase_list', 'knowledgeBase_read', 'knowledgeBase_search'])

    await w.get('[data-testid="composer-input"]').setValue('what is in my notes?')
    await w.get('[data-testid="send-button"]').trigger('click')
    await flush()
    const [chat] = h.core.chatData.list()
    expect(h.core.calls.find((c) => c.method === 'chat.create')?.params).toEqual({ title: '', pendingKnowledgeBasePath: '/home/u/notes' })
    expect(h.core.chatData.chats.get(chat.id)?.knowledgeBasePath).toBe('/home/u/notes')
    expect(sessionStorage.getItem('pending-knowledge-base-path')).toBeNull()
    // The chat keeps the folder and the tools stay on.
    expect(kbOn()).toEqual(['knowledgeBase_list', 'knowledgeBase_read', 'knowledgeBase_search'])

    item = await openMenu(w)
    expect(item('knowledge-base')?.getAttribute('data-checked')).toBe('true')
    expect(item('knowledge-base')?.getAttribute('title')).toBe('Knowledge folder: /home/u/notes')
    item('knowledge-base')!.click()
    await flush()
    expect(h.core.chatData.chats.get(chat.id)?.knowledgeBasePath).toBeUndefined()
    expect(kbOn()).toEqual([])
  })

  it('shows the MCP tool selector in the tool bar', async () => {
    const w = await mountComposer('/')
    expect(w.find('[data-testid="mcp-tool-selector"]').exists()).toBe(true)
  })
})

describe('model switcher groups', () => {
  it('keeps active providers with chosen models in display order, filtered by model id ignoring case', async () => {
    const { modelGroups } = await import('../src/components/modelSwitcher/groups')
    const { normaliseProviders } = await import('../src/api/models')
    const providers = normaliseProviders([
      { key: 'ollama', displayName: 'Ollama', isActive: true, selectedModels: ['llama3.2:3b', 'qwen2.5:7b'] },
      { key: 'off', displayName: 'Off', isActive: false, selectedModels: ['gpt-4o'] },
      { key: 'none', displayName: 'Empty', isActive: true, selectedModels: [] },
      { key: 'custom_x', displayName: '', isActive: true, selectedModels: ['org/Model-X', 'gpt-4o'] },
    ])
    expect(modelGroups(providers)).toEqual([
      { key: 'ollama', name: 'Ollama', models: ['llama3.2:3b', 'qwen2.5:7b'] },
      { key: 'custom_x', name: 'custom_x', models: ['org/Model-X', 'gpt-4o'] },
    ])
    expect(modelGroups(providers, ' MODEL-x ')).toEqual([{ key: 'custom_x', name: 'custom_x', models: ['org/Model-X'] }])
    expect(modelGroups(providers, 'nothing')).toEqual([])
  })
})
