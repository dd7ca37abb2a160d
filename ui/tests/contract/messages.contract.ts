// The message list against the real core: turn grouping, versions of a turn and delete with
// Undo are the core's rules; the page only shows what it pushes.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { toast } from 'vue-sonner'
import MsgList from '../../src/components/chat/MsgList.vue'
import { i18nPlugin } from '../../src/i18n'
import { deleteMessage, editMessage, resendMessage } from '../../src/api/messages'
import { failureText } from '../../src/lib/failure'
import { useChatStore } from '../../src/stores/chat'
import { useMessagesStore } from '../../src/stores/messages'
import { sendAndWait, useContractCore } from './realCore'

// A question asking for reasoning gets it as the model's think tags, "hold on" waits for
// `release`; the rest "Answer N".
let release: () => void = () => {}
const env = useContractCore({
  model: true,
  answer: (body, n) => {
    const question = body.messages?.at(-1)?.content
    if (question === 'think it over') return '<think>weighing it</think>Done thinking'
    if (question === 'hold on') return new Promise((resolve) => (release = () => resolve(`Answer ${n}`)))
    return `Answer ${n}`
  },
})
const mounted: { unmount(): void }[] = []

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.innerHTML = ''
})

async function chatWithQuestions(...questions: string[]): Promise<string> {
  const created = await env.core.call('chat.create', {})
  expect(created.success).toBe(true)
  for (const q of questions) await sendAndWait(env.core, created.chat.id, q)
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
    const first = env.service.requests.length
    const chatId = await chatWithQuestions('q0', 'q1')
    const { store } = await mountList(chatId)
    await vi.waitFor(() => expect(store.turns).toHaveLength(2), { timeout: 10000 })
    expect(store.turns.map((t) => [t.userMessage?.content, t.finalAssistant?.content])).toEqual([
      ['q0', `Answer ${first + 1}`],
      ['q1', `Answer ${first + 2}`],
    ])
  })

  it('follows the grouping the core pushes while an answer comes in: a reasoned answer is also a step', async () => {
    const created = await env.core.call('chat.create', {})
    const { store } = await mountList(created.chat.id)
    await vi.waitFor(() => expect(store.hasLoadedInitialData).toBe(true), { timeout: 10000 })
    await sendAndWait(env.core, created.chat.id, 'think it over')
    await vi.waitFor(() => expect(store.turns[0]?.finalAssistant?.content).toBe('Done thinking'), { timeout: 10000 })
    const [turn] = store.turns
    expect(store.turns).toHaveLength(1)
    expect(turn.userMessage?.content).toBe('think it over')
    expect(turn.finalAssistant?.thinkContent).toBe('weighing it')
    expect(turn.steps.map((m) => m.id)).toEqual([turn.finalAssistant!.id])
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

  it('refuses deleting, editing and asking again while an answer is coming, in the interface language', async () => {
    const chatId = await chatWithQuestions('q0')
    const { store } = await mountList(chatId)
    await vi.waitFor(() => expect(store.turns).toHaveLength(1), { timeout: 10000 })
    const question = store.turns[0]!.userMessage!
    const sent = await env.core.call('chat.send', { chatId, prompt: 'hold on' })
    expect(sent.success).toBe(true)
    // The core's own refusal, worded by the page.
    for (const res of [
      await deleteMessage(chatId, question.id),
      await editMessage(chatId, question.id, 'changed'),
      await resendMessage(chatId, question.id),
    ]) {
      expect(res.success).toBe(false)
      expect(failureText(res, 'messages.deleteFailed')).toBe('This chat is processing messages, please try again later')
    }
    // The store refuses at once once the core's busy mark has arrived.
    await vi.waitFor(() => expect(useChatStore().isChatBusy(chatId)).toBe(true), { timeout: 10000 })
    const warning = vi.spyOn(toast, 'warning')
    expect(await store.deleteMessage(question.id)).toBe(false)
    expect(await store.editMessage(question.id, 'changed')).toBe(false)
    expect(await store.retryMessage(question.id)).toBe(false)
    expect(warning).toHaveBeenCalledTimes(3)
    expect(warning).toHaveBeenLastCalledWith('This chat is processing messages, please try again later')
    const stored = await env.core.call('messages.list', { chatId })
    expect(stored.messages.map((m: { content: unknown }) => m.content).slice(0, 2)).toEqual(['q0', expect.stringMatching(/^Answer /)])

    // Once the answer is in, the same action goes through.
    release()
    await vi.waitFor(() => expect(useChatStore().isChatBusy(chatId)).toBe(false), { timeout: 15000 })
    expect(await store.deleteMessage(question.id)).toBe(true)
  })
})
