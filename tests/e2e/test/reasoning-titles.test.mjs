// Reasoning inline, the stopped mark, counted labels and titles, end to end against `zentrova
// serve` and a fake model service on 127.0.0.1. Reasoning shows in the answer while it streams
// and folds away when the answer's text starts; an answer cut short by Stop says so; the steps
// label counts in both languages ("1 step"); the title request asks for the conversation's own
// language, and a chat whose title could not be made shows the start of its first question.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, sidebarItem, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'
import { screenshotBothThemes, setLanguage } from '../lib/themes.mjs'

const API_KEY = 'sk-e2e-reasoning-key'
const MODEL = 'fake-reasoning-model'
// Longer than the 50 characters a title may have: every title request fails.
const BAD_TITLE = 'A title far too long to be accepted by the program at all, surely'
const QUESTION = 'Why is the sky blue during the day but red at sunset, in simple words?'
const REASONING = Array.from({ length: 12 }, (_, i) => `step ${i} of my reasoning. `)
const ANSWER = ['Sunlight scatters ', 'off the air; ', 'blue scatters most.']
const SLOW = 'Tell me a very long story'
const SLOW_PIECES = Array.from({ length: 40 }, (_, i) => `once${i} `)
const TOOL_PROMPT = 'Look through my chats for the sky question'
const CALL_ID = 'call_e2e_steps_1'

async function waitIdle(page, chatId) {
  await page.locator('[data-testid="send-button"]').waitFor(LONG)
  await waitUntil(async () => {
    const { messages } = await rpc(page, 'messages.list', { chatId })
    return messages.length > 0 && messages.every((m) => m.status === 'completed' || m.status === 'error')
  }, 'the run did not end')
}

async function sendFromComposer(page, text) {
  await page.locator('[data-testid="composer-input"]').fill(text)
  await page.locator('[data-testid="send-button"]').click()
}

describe('reasoning inline, stopped answers, counted labels and titles', () => {
  let cloud
  let server
  let browser
  let chatId = ''

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL, title: BAD_TITLE })
    cloud.scripts.set(QUESTION, [{ reasoning: REASONING, content: ANSWER, delayMs: 250 }])
    cloud.scripts.set(SLOW, [{ content: SLOW_PIECES, delayMs: 300 }])
    cloud.scripts.set(TOOL_PROMPT, [
      { toolCalls: [{ id: CALL_ID, name: 'chatHistory_search', arguments: { query: 'sky' } }], delayMs: 20 },
      { content: ['I found it.'], delayMs: 20 },
    ])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('shows the reasoning inline while it streams and folds it when the answer starts', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await rpc(page, 'settings.set', { key: 'enableAiSummary', value: true })
    await sendFromComposer(page, QUESTION)
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatId = (await currentRoute(page)).replace('/chat/', '')

    const block = lastAssistant(page).locator('[data-testid="thinking-block"]')
    const text = lastAssistant(page).locator('[data-testid="thinking-text"]')
    await text.filter({ hasText: 'step 2 of my reasoning' }).waitFor(LONG)
    assert.equal(await block.getAttribute('data-open'), 'true')
    await screenshot(page, 'reasoning-streaming-light')

    await lastAssistant(page).filter({ hasText: 'Sunlight scatters' }).waitFor(LONG)
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('[data-testid="thinking-block"]')].at(-1)
      return b?.getAttribute('data-open') === 'false'
    }, null, LONG)
    assert.equal(await text.count(), 0)
    await waitIdle(page, chatId)

    // Opened again by hand, it stays open.
    await block.locator('[data-testid="thinking-toggle"]').click()
    await text.filter({ hasText: 'step 11 of my reasoning' }).waitFor(LONG)
    await screenshotBothThemes(page, 'reasoning-inline-open')
  })

  it('asks for the title in the conversation language; a chat without one shows its first question', async () => {
    const { page } = browser
    await waitUntil(async () => cloud.requests.some((b) => !b.stream), 'no title request was made')
    const titleRequest = cloud.requests.find((b) => !b.stream)
    const system = titleRequest.messages.find((m) => m.role === 'system')?.content ?? ''
    assert.match(system, /language the user writes in/)
    // The title was refused (too long); the sidebar shows the question's start, not "New Chat".
    const expected = 'Why is the sky blue during the day but red at suns...'
    await sidebarItem(page, chatId).filter({ hasText: expected }).waitFor(LONG)
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.short, '')
    await page.locator('[data-testid="header-title"]').filter({ hasText: expected }).waitFor(LONG)
    await setLanguage(page, 'zh-CN')
    await sidebarItem(page, chatId).filter({ hasText: expected }).waitFor(LONG)
    assert.equal(await page.locator('.chat-item', { hasText: '新的对话' }).count(), 0)
    await screenshotBothThemes(page, 'title-from-question-zh')
    await setLanguage(page, 'en-US')
  })

  it('marks an answer cut short by Stop, in both languages', async () => {
    const { page } = browser
    await sendFromComposer(page, SLOW)
    await lastAssistant(page).filter({ hasText: 'once2' }).waitFor(LONG)
    await page.locator('[data-testid="stop-button"]').click()
    await waitIdle(page, chatId)
    const mark = lastAssistant(page).locator('[data-testid="msg-stopped"]')
    await mark.filter({ hasText: 'Stopped' }).waitFor(LONG)
    const stored = (await rpc(page, 'messages.list', { chatId })).messages.at(-1)
    assert.equal(stored.stopped, true)
    await screenshotBothThemes(page, 'answer-stopped')
    await setLanguage(page, 'zh-CN')
    await lastAssistant(page).locator('[data-testid="msg-stopped"]').filter({ hasText: '已停止' }).waitFor(LONG)
    await setLanguage(page, 'en-US')
  })

  it('counts the steps of an answer with the right plural in both languages', async () => {
    const { page } = browser
    const on = await rpc(page, 'tools.setManyEnabled', {
      ids: ['chatHistory_search', 'chatHistory_getMessages', 'chatHistory_listChats'],
      enabled: true,
    })
    assert.notEqual(on.success, false)
    await sendFromComposer(page, TOOL_PROMPT)
    await lastAssistant(page).filter({ hasText: 'I found it.' }).waitFor(LONG)
    await waitIdle(page, chatId)
    const steps = page.locator('[data-testid="agent-steps"]').last()
    await steps.waitFor(LONG)
    await steps.locator('.summary').click()
    const count = await steps.locator('.step').count()
    assert.ok(count >= 1)
    const english = count === 1 ? '1 step' : `${count} steps`
    assert.equal((await steps.locator('.summary').textContent()).trim(), `Thinking & tool calls · ${english}`)
    await setLanguage(page, 'zh-CN')
    const zh = page.locator('[data-testid="agent-steps"]').last().locator('.summary')
    await zh.waitFor(LONG)
    assert.equal((await zh.textContent()).trim(), `思考与工具调用 · ${count} 个步骤`)
    await setLanguage(page, 'en-US')
  })
})
