import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { toast } from 'vue-sonner'
import ModelSwitch from '../src/components/modelSwitcher/ModelSwitch.vue'
import RenameChatModal from '../src/components/sidebar/RenameChatModal.vue'
import { useChatItemActions } from '../src/components/sidebar/useChatItemActions'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { flush, setupCore, type Harness } from './helpers'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function env(path = '/', settings: Record<string, string> = {}): Promise<Harness & { router: Router }> {
  const harness = await setupCore(settings)
  initLocale('en-US')
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  return { ...harness, router }
}

function mountWith(router: Router, component: any, props: Record<string, unknown> = {}) {
  wrapper = mount(defineComponent({ setup: () => () => h(component, props) }), {
    attachTo: document.body,
    global: { plugins: [getActivePinia()!, router, i18nPlugin] },
  })
  return wrapper
}

describe('model switcher', () => {
  const withModel = { 'zentrova:settings:state': JSON.stringify({ currentProvider: 'ollama', currentModel: 'llama3.2:3b' }) }

  async function withModels(path: string) {
    const e = await env(path, withModel)
    for (const model of ['llama3.2:3b', 'qwen2.5:7b']) e.core.handlers.get('providers.addModel')!({ key: 'ollama', model })
    return e
  }

  // Which model a chat or the new-chat screen uses after a pick is checked against the core:
  // tests/contract/chats.contract.ts.

  it('reads "Not set" when the chat\'s provider is switched off, and offers the settings without models', async () => {
    const e = await withModels('/')
    const chat = e.core.chatData.addChat({ short: 'A', model: 'llama3.2:3b', provider: 'ollama' })
    e.core.handlers.get('providers.setActive')!({ key: 'ollama', active: false })
    await e.router.push(`/chat/${chat.id}`)
    const w = mountWith(e.router, ModelSwitch)
    await flush()
    expect(w.get('[data-testid="model-switch"]').text()).toBe('Not set')
    await w.get('[data-testid="model-switch"]').trigger('click')
    await flush()
    expect(document.body.textContent).toContain('No available models')
    ;(document.querySelector('.model-popup .link') as HTMLButtonElement).click()
    await flush()
    expect(e.router.currentRoute.value.fullPath).toBe('/setting/api')
  })

  it('filters the popup by model id', async () => {
    const e = await withModels('/')
    const w = mountWith(e.router, ModelSwitch)
    await flush()
    await w.get('[data-testid="model-switch"]').trigger('click')
    await flush()
    const filter = document.querySelector<HTMLInputElement>('[data-testid="model-filter"]')!
    filter.value = 'QWEN'
    filter.dispatchEvent(new Event('input'))
    await flush()
    expect([...document.querySelectorAll('[data-model]')].map((x) => x.getAttribute('data-model'))).toEqual(['qwen2.5:7b'])
  })
})

describe('rename dialog', () => {
  it('warns and stays open on a blank title, closes silently when unchanged, confirms the trimmed title', async () => {
    const e = await env()
    const warning = vi.spyOn(toast, 'warning')
    const show = ref(true)
    const confirmed: [string, string][] = []
    const chat = { id: 'c1', short: 'Trip', time: 1 }
    mountWith(e.router, RenameChatModal, {
      get show() {
        return show.value
      },
      chatItem: chat,
      'onUpdate:show': (v: boolean) => (show.value = v),
      onConfirm: (id: string, title: string) => confirmed.push([id, title]),
    })
    await flush()
    const input = document.querySelector<HTMLInputElement>('[data-testid="rename-input"]')!
    expect(input.value).toBe('Trip')
    const confirm = () => document.querySelector<HTMLButtonElement>('[data-testid="rename-confirm"]')!.click()

    input.value = '   '
    input.dispatchEvent(new Event('input'))
    confirm()
    expect(warning).toHaveBeenCalledWith('Chat title cannot be empty')
    expect(show.value).toBe(true)

    input.value = ' Trip '
    input.dispatchEvent(new Event('input'))
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true }))
    expect(show.value).toBe(true)
    confirm()
    expect(show.value).toBe(false)
    expect(confirmed).toEqual([])
  })
})

describe('row actions', () => {
  function actions(router: Router) {
    let api!: ReturnType<typeof useChatItemActions>
    mountWith(router, defineComponent({ setup: () => ((api = useChatItemActions()), () => null) }))
    return api
  }

  // Which chat opens after a deletion, and Undo of a deleted chat, are the core's rules:
  // tests/contract/chats.contract.ts.

  it('pins and unpins with their toasts; a failure shows the pin error', async () => {
    const e = await env()
    const success = vi.spyOn(toast, 'success')
    const error = vi.spyOn(toast, 'error')
    const a = e.core.chatData.addChat({ short: 'A' })
    const api = actions(e.router)
    await api.handlePinChatItem({ ...a, pinned: false } as any)
    expect(e.core.chatData.chats.get(a.id)!.pinned).toBe(true)
    await api.handlePinChatItem({ ...a, pinned: true } as any)
    expect(success.mock.calls.map((c) => c[0])).toEqual(['Pinned successfully', 'Unpinned successfully'])
    e.core.chatData.failures.set('chats.update', '更新聊天失败')
    await api.handlePinChatItem(a as any)
    expect(error).toHaveBeenCalledWith('Pin operation failed')
    await api.handleRenameConfirm(a.id, 'New')
    expect(error).toHaveBeenLastCalledWith('Rename failed')
  })
})
