// Chats against the real core: which chat opens after a deletion, what Undo brings back (the
// core's trash record) and which model a chat or the new-chat screen uses.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { toast } from 'vue-sonner'
import ModelSwitch from '../../src/components/modelSwitcher/ModelSwitch.vue'
import { useChatItemActions } from '../../src/components/sidebar/useChatItemActions'
import { i18nPlugin } from '../../src/i18n'
import { createAppRouter } from '../../src/router'
import { useSettingsStore } from '../../src/stores/settings'
import { sendAndWait, useContractCore } from './realCore'

const env = useContractCore({ model: true })

async function routerAt(path: string): Promise<Router> {
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  return router
}

// Chat times are in milliseconds: a pause keeps the order of what happens one after the other.
const tick = () => new Promise((r) => setTimeout(r, 5))

describe('row actions against the core', () => {
  it('deletes without asking; only deleting the open chat moves to the most recently updated remaining one', async () => {
    for (const chat of (await env.core.call('chats.list')).chats) await env.core.call('chats.delete', { id: chat.id })
    const router = await routerAt('/')
    let api!: ReturnType<typeof useChatItemActions>
    const w = mount(
      defineComponent({ setup: () => ((api = useChatItemActions()), () => null) }),
      { global: { plugins: [getActivePinia()!, router, i18nPlugin] } },
    )
    const success = vi.spyOn(toast, 'success')
    const chats = []
    for (const title of ['A', 'B', 'C']) {
      chats.push((await env.core.call('chat.create', { title })).chat)
      await tick()
    }
    const [a, b, c] = chats
    await env.core.call('chats.update', { id: a.id, changes: { short: 'A again' } })
    await router.push(`/chat/${c.id}`)

    await api.handleDeleteChatItem(b)
    expect(router.currentRoute.value.fullPath).toBe(`/chat/${c.id}`)
    expect(success).toHaveBeenCalledWith('Deleted successfully', expect.objectContaining({ action: expect.objectContaining({ label: 'Undo' }) }))
    await api.handleDeleteChatItem(c)
    expect(router.currentRoute.value.fullPath).toBe(`/chat/${a.id}`)
    await api.handleDeleteChatItem(a)
    expect(router.currentRoute.value.name).toBe('Layout')
    w.unmount()
  })

  it('brings a deleted open chat back with its messages on Undo, and goes back to it', async () => {
    const router = createAppRouter(createMemoryHistory())
    await router.push('/')
    await router.isReady()
    let api!: ReturnType<typeof useChatItemActions>
    const w = mount(
      defineComponent({ setup: () => ((api = useChatItemActions()), () => null) }),
      { global: { plugins: [getActivePinia()!, router, i18nPlugin] } },
    )
    const success = vi.spyOn(toast, 'success')
    const created = await env.core.call('chat.create', { title: 'A' })
    const id = created.chat.id as string
    await sendAndWait(env.core, id, 'keep me')
    await router.push(`/chat/${id}`)

    await api.handleDeleteChatItem(created.chat)
    expect((await env.core.call('chat.exists', { id })).exists).toBe(false)
    const undo = (success.mock.calls.at(-1)![1] as { action: { onClick(): void } }).action
    undo.onClick()
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe(`/chat/${id}`), { timeout: 10000 })
    const back = await env.core.call('messages.list', { chatId: id })
    expect(back.messages.map((m: { content: unknown }) => m.content)).toEqual(['keep me', expect.stringMatching(/^Answer /)])
    w.unmount()
  })
})

describe('model choice against the core', () => {
  async function openAndPick(model: string) {
    const trigger = document.querySelector<HTMLElement>('[data-testid="model-switch"]')!
    trigger.click()
    await vi.waitFor(() => expect(document.querySelector(`[data-model="${model}"]`)).not.toBeNull(), { timeout: 10000 })
    document.querySelector<HTMLButtonElement>(`[data-model="${model}"]`)!.click()
  }

  it('in a chat changes that chat only; on the new-chat screen changes the current model; a switched-off provider reads "Not set"', async () => {
    const setting = async (name: string) => (await env.core.call('settings.get')).settings[name]
    const key = (await setting('currentProvider')) as string
    await env.core.call('providers.addModel', { key, model: 'm2' })
    const chat = (await env.core.call('chat.create', { title: 'models' })).chat
    expect(chat.model).toBe('m1')
    const router = await routerAt(`/chat/${chat.id}`)
    const w = mount(defineComponent({ setup: () => () => h(ModelSwitch) }), {
      attachTo: document.body,
      global: { plugins: [getActivePinia()!, router, i18nPlugin] },
    })
    const shown = () => w.get('[data-testid="model-switch"]').text()
    await vi.waitFor(() => expect(shown()).toBe('m1'), { timeout: 10000 })

    await openAndPick('m2')
    await vi.waitFor(() => expect(shown()).toBe('m2'), { timeout: 10000 })
    await vi.waitFor(async () => expect((await env.core.call('chats.get', { id: chat.id })).chat.model).toBe('m2'), { timeout: 10000 })
    expect(await setting('currentModel')).toBe('m1')

    await router.push('/')
    await vi.waitFor(() => expect(shown()).toBe('m1'), { timeout: 10000 })
    await openAndPick('m2')
    await vi.waitFor(() => expect(useSettingsStore().currentModel).toBe('m2'), { timeout: 10000 })
    expect(await setting('currentModel')).toBe('m2')

    await router.push(`/chat/${chat.id}`)
    await vi.waitFor(() => expect(shown()).toBe('m2'), { timeout: 10000 })
    await env.core.call('providers.setActive', { key, active: false })
    await vi.waitFor(() => expect(shown()).toBe('Not set'), { timeout: 10000 })
    await env.core.call('providers.setActive', { key, active: true })
    await vi.waitFor(() => expect(shown()).toBe('m2'), { timeout: 10000 })
    w.unmount()
  })
})
