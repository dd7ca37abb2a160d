// Chat deletion with Undo against the real core: what comes back is the core's trash record.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent } from 'vue'
import { createMemoryHistory } from 'vue-router'
import { toast } from 'vue-sonner'
import { useChatItemActions } from '../../src/components/sidebar/useChatItemActions'
import { i18nPlugin } from '../../src/i18n'
import { createAppRouter } from '../../src/router'
import { sendAndWait, useContractCore } from './realCore'

const env = useContractCore({ model: true })

describe('row actions against the core', () => {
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
