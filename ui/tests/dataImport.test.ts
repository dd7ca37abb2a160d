import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { toast } from 'vue-sonner'
import type { ImportPreview } from '../src/api/imports'
import { i18nPlugin, initLocale } from '../src/i18n'
import DataImportComponent from '../src/settings/data/DataImportComponent.vue'
import { toBase64, useDataImport } from '../src/settings/data/useDataImport'
import { flush, setupCore } from './helpers'

function previewOf(over: Partial<ImportPreview> = {}): ImportPreview {
  return {
    success: true,
    importId: 'imp-1',
    fileName: 'conversations.json',
    format: 'chatgpt',
    chats: 3,
    messages: 12,
    providers: 0,
    duplicateChats: 2,
    duplicateProviders: 0,
    imagesLeftOut: 1,
    messagesLeftOut: 0,
    chatsLeftOut: 0,
    chatList: [
      { title: 'Sorting lists', time: Date.UTC(2023, 10, 14), messages: 5 },
      { title: '<img src=x onerror=alert(1)>', time: Date.UTC(2023, 10, 15), messages: 2 },
    ],
    providerNames: [],
    ...over,
  }
}

function fromBase64(text: string): string {
  return new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)))
}

async function screen() {
  const h = await setupCore()
  initLocale('en-US')
  const calls: { method: string; params: Record<string, unknown> }[] = []
  const record = (method: string, answer: (p: Record<string, unknown>) => unknown) =>
    h.core.handlers.set(method, (p: Record<string, unknown>) => {
      calls.push({ method, params: p })
      return answer(p)
    })
  const wrapper = mount(DataImportComponent, { global: { plugins: [i18nPlugin] } })
  return { h, calls, record, wrapper }
}

async function pick(wrapper: ReturnType<typeof mount>, file: File) {
  const input = wrapper.get('[data-testid="import-file-input"]')
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
  await input.trigger('change')
}

describe('import', () => {
  afterEach(() => vi.restoreAllMocks())

  it.each([
    ['', ''],
    ['a', 'YQ=='],
    ['中文 and bytes', btoa(String.fromCharCode(...new TextEncoder().encode('中文 and bytes')))],
  ])('encodes upload pieces as base64: %s', (text, expected) => {
    expect(toBase64(new TextEncoder().encode(text))).toBe(expected)
  })

  it('in a browser tab uploads the file in pieces, shows the preview and imports on confirmation', async () => {
    const { calls, record, wrapper } = await screen()
    const click = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => undefined)
    const success = vi.spyOn(toast, 'success')
    record('import.chooseFile', () => ({ success: false, upload: true }))
    record('import.begin', () => ({ success: true, importId: 'imp-1' }))
    record('import.chunk', (p) => ({ success: true, received: p.offset }))
    record('import.preview', () => previewOf())
    record('import.apply', () => ({ success: true, chats: 3, messages: 12, providers: 0, duplicateChats: 2, duplicateProviders: 0 }))

    await wrapper.get('[data-testid="import-choose"]').trigger('click')
    await flush()
    expect(click).toHaveBeenCalled()

    const content = '[{"title":"é","mapping":{}}]'
    await pick(wrapper, new File([content], 'conversations.json', { type: 'application/json' }))
    await flush(30)
    const begin = calls.find((c) => c.method === 'import.begin')!
    expect(begin.params).toEqual({ name: 'conversations.json', size: new TextEncoder().encode(content).length })
    expect(calls.filter((c) => c.method === 'import.chunk').map((c) => fromBase64(c.params.data as string))).toEqual([content])

    const preview = wrapper.get('[data-testid="import-preview"]')
    expect(preview.text()).toContain('ChatGPT data export')
    expect(preview.text()).toContain('Adds 3 chats · 12 messages')
    expect(preview.text()).toContain('2 chats are already here and are skipped')
    expect(preview.text()).toContain('1 image is not in the file and is left out')
    expect(preview.text()).toContain('and 1 more')
    // Titles from the file are text, never markup.
    expect(preview.find('img').exists()).toBe(false)
    expect(preview.text()).toContain('<img src=x onerror=alert(1)>')

    await wrapper.get('[data-testid="import-apply"]').trigger('click')
    await flush()
    expect(calls.filter((c) => c.method === 'import.apply').map((c) => c.params)).toEqual([{ importId: 'imp-1' }])
    expect(success).toHaveBeenCalledWith('Imported 3 chats (12 messages) and 0 providers')
    expect(wrapper.find('[data-testid="import-preview"]').exists()).toBe(false)
  })

  it('sends a file larger than one piece in pieces, in order, that add up to the file', async () => {
    const { calls, record } = await screen()
    record('import.begin', () => ({ success: true, importId: 'imp-5' }))
    record('import.chunk', () => ({ success: true, received: 0 }))
    record('import.preview', () => previewOf({ importId: 'imp-5' }))
    const flow = useDataImport({ chunkBytes: 8 })
    const content = '{"meta":{"type":"chat-history"},"t":"中文"}'
    await flow.uploadFile(new File([content], 'h.json'))
    const pieces = calls.filter((c) => c.method === 'import.chunk')
    const size = new TextEncoder().encode(content).length
    expect(pieces.map((c) => c.params.offset)).toEqual(Array.from({ length: Math.ceil(size / 8) }, (_, i) => i * 8))
    const bytes = pieces.flatMap((c) => [...Uint8Array.from(atob(c.params.data as string), (ch) => ch.charCodeAt(0))])
    expect(new TextDecoder().decode(new Uint8Array(bytes))).toBe(content)
    expect(flow.uploaded.value).toBe(100)
    expect(flow.phase.value).toBe('ready')
  })

  it('in the desktop window reads the file the dialog chose; cancelling drops the staged file', async () => {
    const { calls, record, wrapper } = await screen()
    const click = vi.spyOn(HTMLInputElement.prototype, 'click')
    record('import.chooseFile', () => ({ success: true, importId: 'imp-2', name: 'providers.json', size: 10 }))
    record('import.preview', () =>
      previewOf({ importId: 'imp-2', format: 'providers', chats: 0, messages: 0, duplicateChats: 0, imagesLeftOut: 0, providers: 1, chatList: [], providerNames: ['Groq'] }),
    )
    record('import.discard', () => ({ success: true }))
    await wrapper.get('[data-testid="import-choose"]').trigger('click')
    await flush()
    expect(click).not.toHaveBeenCalled()
    expect(calls.some((c) => c.method === 'import.begin')).toBe(false)
    expect(wrapper.get('[data-testid="import-preview"]').text()).toContain('Adds 1 provider')
    expect(wrapper.get('[data-testid="import-preview"]').text()).toContain('Groq')
    await wrapper.get('[data-testid="import-cancel"]').trigger('click')
    await flush()
    expect(calls.filter((c) => c.method === 'import.discard').map((c) => c.params)).toEqual([{ importId: 'imp-2' }])
    expect(wrapper.find('[data-testid="import-preview"]').exists()).toBe(false)
  })

  it('a cancelled dialog shows nothing and leaves the button ready', async () => {
    const { record, wrapper } = await screen()
    const error = vi.spyOn(toast, 'error')
    record('import.chooseFile', () => ({ success: false, cancelled: true }))
    await wrapper.get('[data-testid="import-choose"]').trigger('click')
    await flush()
    expect(error).not.toHaveBeenCalled()
    expect(wrapper.find('[data-testid="import-error"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="import-choose"]').attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['a refused file', 'import.preview', { success: false, error: 'x', errorKey: 'dataImport.error.malformed' }, 'The file is damaged or cut short. Nothing was imported.'],
    ['a file too large to send', 'import.begin', { success: false, errorKey: 'dataImport.error.tooLarge' }, 'The file is too large to import.'],
    ['an answer without a key', 'import.preview', { success: false, error: 'odd' }, 'Import failed'],
  ])('%s shows its reason and is not busy afterwards', async (_what, method, answer, text) => {
    const { record, wrapper, calls } = await screen()
    const error = vi.spyOn(toast, 'error')
    record('import.begin', () => ({ success: true, importId: 'imp-3' }))
    record('import.chunk', () => ({ success: true, received: 1 }))
    record('import.discard', () => ({ success: true }))
    record(method, () => answer)
    await pick(wrapper, new File(['{"meta":'], 'cut.json'))
    await flush(30)
    expect(wrapper.get('[data-testid="import-error"]').text()).toBe(text)
    expect(error).toHaveBeenCalledWith(text)
    expect(wrapper.find('[data-testid="import-preview"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="import-choose"]').attributes('disabled')).toBeUndefined()
    expect(calls.some((c) => c.method === 'import.apply')).toBe(false)
  })

  it('offers no import when everything is already here', async () => {
    const { record, wrapper } = await screen()
    record('import.chooseFile', () => ({ success: true, importId: 'imp-4', name: 'h.json', size: 5 }))
    record('import.preview', () => previewOf({ importId: 'imp-4', format: 'history', chats: 0, messages: 0, duplicateChats: 4, chatList: [] }))
    await wrapper.get('[data-testid="import-choose"]').trigger('click')
    await flush()
    expect(wrapper.get('[data-testid="import-nothing-new"]').text()).toBe('Everything in this file is already here.')
    expect(wrapper.get('[data-testid="import-apply"]').attributes('disabled')).toBeDefined()
  })
})
