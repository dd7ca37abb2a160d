// The message list against the real core: turn grouping, versions of a turn and delete with
// Undo are the core's rules; the page only shows what it pushes.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { toast } from 'vue-sonner'
import MsgList from '../../src/components/chat/MsgList.vue'
import { i18nPlugin, initLocale } from '../../src/i18n'
import { useMessagesStore } from '../../src/stores/messages'
import { fakeModelService, sendAndWait, startRealCore, useFakeProvider, type FakeModelService, type RealCore } from './realCore'

let core: RealCore
let service: FakeModelService
const mounted: { unmount(): void }[] = []

beforeAll(async () => {
  service = await fakeModelService(['m1'])
  core = await startRealCore()
  initLocale('en-US')
  // No title requests: every request the service sees is an answer, numbered in order.
  await core.call('settings.set', { key: 'enableAiSummary', value: false })
  await useFakeProvider(core, service, 'm1')
})

afterAll(async () => {
  await core?.stop()
  await service?.close()
})

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.innerHTML = ''
})

async function chatWithQuestions(...questions: string[]): Promise<string> {
  const created = await core.call('chat.create', {})
  expect(created.success).toBe(true)
  for (const q of questions) await sendAndWait(core, created.chat.id, q)
  return created.chat.id as string
}

async function mountList(chatId: string) {
  const store = useMessagesStore()
  store.setChatId(chatId)
  const wrapper = mount(MsgList, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
  mounted.push(wrapper)
  return { store, wrapper }
}

describe('message list against the core', () => {
  it('groups each question with its answer into one turn, in order', async () => {
    const first = service.requests.length
    const chatId = await chatWithQuestions('q0', 'q1')
    const { store } = await mountList(chatId)
    await vi.waitFor(() => expect(store.turns).toHaveLength(2), { timeout: 10000 })
    expect(store.turns.map((t) => [t.userMessage?.content, t.finalAssistant?.content])).toEqual([
      ['q0', `Answer ${first + 1}`],
      ['q1', `Answer ${first + 2}`],
    ])
  })

  it('switches between the versions of a turn, and a deleted question comes back with them on Undo', async () => {
    const chatId = await chatWithQuestions('q0', 'q1', 'q2')
    const { store, wrapper } = await mountList(chatId)
    const label = () => wrapper.get('[data-testid="version-label"]').text()
    await vi.waitFor(() => expect(store.turns).toHaveLength(3), { timeout: 10000 })
    expect(wrapper.find('[data-testid="version-switcher"]').exists()).toBe(false)
    const firstAnswer = store.turns[2]!.finalAssistant!.content as string

    expect(await store.retryMessage(store.turns[2]!.finalAssistant!.id)).toBe(true)
    await vi.waitFor(() => expect(label()).toBe('2/2'), { timeout: 15000 })
    await vi.waitFor(() => expect(store.turns[2]!.finalAssistant?.status).toBe('completed'), { timeout: 15000 })
    expect(wrapper.text()).not.toContain(firstAnswer)

    await wrapper.get('[data-testid="version-prev"]').trigger('click')
    await vi.waitFor(() => expect(label()).toBe('1/2'), { timeout: 10000 })
    await vi.waitFor(() => expect(wrapper.text()).toContain(firstAnswer), { timeout: 10000 })

    const success = vi.spyOn(toast, 'success')
    expect(await store.deleteMessage(store.turns[2]!.userMessage!.id)).toBe(true)
    await vi.waitFor(() => expect(wrapper.find('[data-testid="version-switcher"]').exists()).toBe(false), { timeout: 10000 })
    const undo = (success.mock.calls.at(-1)![1] as { action: { onClick(): void } }).action
    undo.onClick()
    await vi.waitFor(() => expect(label()).toBe('1/2'), { timeout: 10000 })
    await wrapper.get('[data-testid="version-next"]').trigger('click')
    await vi.waitFor(() => expect(label()).toBe('2/2'), { timeout: 10000 })
    await vi.waitFor(() => expect(wrapper.text()).not.toContain(firstAnswer), { timeout: 10000 })
  })
})
