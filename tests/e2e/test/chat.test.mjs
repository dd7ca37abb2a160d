// Chat screens end to end: on a fresh data directory a provider pointing at a fake
// OpenAI-compatible service is set up, a message sent from the new-chat screen streams its
// reasoning and answer in, a slow second answer is stopped midway and keeps what arrived, it is
// regenerated, and the conversation is renamed, found by search and deleted, while a second tab
// follows the conversation list live. The model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, openTab, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, sidebarItem, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-chat-key'
const MODEL = 'fake-chat-model'
const FIRST_PROMPT = 'What is the answer to everything?'
const FIRST_REASONING = ['Let me think ', 'about the question ', 'carefully.']
const FIRST_ANSWER = ['The answer ', 'is forty-two, ', 'of course.']
const SLOW_PROMPT = 'Count slowly for me please'
const SLOW_PIECES = Array.from({ length: 40 }, (_, i) => `slow${i} `)
const REGENERATED = ['Regenerated ', 'answer ', 'arrives quickly.']
const TITLE = 'Fake generated title'
const RENAMED = 'Zebra quantum renamed chat'

async function contextAction(page, id, action) {
  await sidebarItem(page, id).click({ button: 'right' })
  const item = page.locator(`.zv-menu [data-action="${action}"]`)
  await item.waitFor()
  await item.click()
}

describe('chat: send, stop, regenerate, rename, search and delete', () => {
  let cloud
  let server
  let browser
  let tab2
  let chatId = ''

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL, title: TITLE })
    cloud.scripts.set(FIRST_PROMPT, [{ reasoning: FIRST_REASONING, content: FIRST_ANSWER, delayMs: 30 }])
    cloud.scripts.set(SLOW_PROMPT, [
      { content: SLOW_PIECES, delayMs: 300 },
      { content: REGENERATED, delayMs: 30 },
    ])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await tab2?.close().catch(() => {})
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('sets up a provider on a fresh data directory without Ollama', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })

    tab2 = await openTab(browser, server, '/')
    await tab2.waitForSelector('[data-testid="no-chats"]', LONG)
  })

  it('sends from the new-chat screen; reasoning and answer stream in; the chat appears in both sidebars', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill(FIRST_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatId = (await currentRoute(page)).replace('/chat/', '')
    assert.match(chatId, /\S/)

    const answer = FIRST_ANSWER.join('')
    await lastAssistant(page).filter({ hasText: answer }).waitFor(LONG)
    await page.locator('.msg-item[data-role="user"]').filter({ hasText: FIRST_PROMPT }).waitFor(LONG)
    // The reasoning is folded in the answer once its text has started; it opens inline, and its
    // icon opens the full text in the side panel.
    const turn = page.locator('.msg-turn').filter({ hasText: answer })
    await turn.locator('[data-testid="thinking-toggle"]').click()
    await turn.locator('[data-testid="thinking-text"]').filter({ hasText: FIRST_REASONING.join('').trim() }).waitFor(LONG)
    await turn.locator('[data-testid="thinking-block"] .details').click()
    const step = page.locator('[data-testid="panel-thinking"]').filter({ hasText: FIRST_REASONING.join('').trim() })
    await step.waitFor(LONG)
    // The panel slides in; the screenshot waits until it is fully inside the window.
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="panel-thinking"]')
      return el !== null && el.getBoundingClientRect().right <= window.innerWidth
    }, null, LONG)
    await screenshot(page, 'chat-reasoning-panel')
    await page.locator('[data-testid="panel-close"]').click()
    await step.waitFor({ state: 'detached', ...LONG })
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    await lastAssistant(page).locator('[data-testid="msg-regenerate"]').waitFor({ state: 'attached', ...LONG })

    const { messages } = await rpc(page, 'messages.list', { chatId })
    const assistant = messages.filter((m) => m.role === 'assistant').at(-1)
    assert.equal(assistant.status, 'completed')
    assert.equal(assistant.content, answer)
    assert.equal(assistant.thinkContent, FIRST_REASONING.join(''))

    await sidebarItem(page, chatId).waitFor(LONG)
    await sidebarItem(tab2, chatId).waitFor(LONG)
    await screenshot(page, 'chat-first-answer')
  })

  it('stops a slow second answer midway; the partial text stays', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill(SLOW_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    const slow = lastAssistant(page)
    await slow.filter({ hasText: 'slow2' }).waitFor(LONG)
    await page.locator('[data-testid="stop-button"]').click()
    await page.locator('[data-testid="send-button"]').waitFor(LONG)

    const stream = cloud.streams.filter((s) => s.prompt === SLOW_PROMPT).at(-1)
    await waitUntil(() => stream.hungUp, 'the model request was not cancelled')
    assert.ok(stream.sent < SLOW_PIECES.length, 'the whole slow answer arrived before Stop')

    const settledStatus = async () => {
      const { messages } = await rpc(page, 'messages.list', { chatId })
      return messages.filter((m) => m.role === 'assistant').at(-1)
    }
    let stored
    await waitUntil(async () => (stored = await settledStatus()).status === 'completed', 'the stopped message did not end "completed"')
    assert.match(stored.content, /^slow0 slow1 slow2 /)
    assert.ok(!stored.content.includes(SLOW_PIECES.at(-1).trim()), 'the stopped message holds the whole answer')

    // Nothing more arrives after Stop: three chunk intervals later the text is the same.
    const shown = (await slow.textContent()) ?? ''
    await page.waitForTimeout(1000)
    assert.equal((await slow.textContent()) ?? '', shown)
    assert.equal((await settledStatus()).content, stored.content)
    assert.ok(shown.includes(stored.content.trim()), `shown "${shown}" lacks stored "${stored.content}"`)
    await screenshot(page, 'chat-stopped')
  })

  it('regenerates the stopped answer', async () => {
    const { page } = browser
    await lastAssistant(page).hover()
    await lastAssistant(page).locator('[data-testid="msg-regenerate"]').click()
    const regenerated = REGENERATED.join('')
    await lastAssistant(page).filter({ hasText: regenerated }).waitFor(LONG)
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    await waitUntil(async () => {
      const { messages } = await rpc(page, 'messages.list', { chatId })
      const last = messages.filter((m) => m.role === 'assistant').at(-1)
      return last.status === 'completed' && last.content === regenerated
    }, 'the regenerated answer was not stored')
    const { messages } = await rpc(page, 'messages.list', { chatId })
    assert.deepEqual(
      messages.map((m) => m.role),
      ['user', 'assistant', 'user', 'assistant'],
    )
    assert.equal(await page.locator('.msg-item', { hasText: 'slow2' }).count(), 0)
  })

  it('renames the conversation from the sidebar; the second tab follows', async () => {
    const { page } = browser
    await contextAction(page, chatId, 'rename')
    const input = page.locator('[data-testid="rename-input"]')
    await input.waitFor()
    await input.fill(RENAMED)
    await page.locator('[data-testid="rename-confirm"]').click()
    await page.locator('[data-testid="rename-dialog"]').waitFor({ state: 'detached' })
    await sidebarItem(page, chatId).filter({ hasText: RENAMED }).waitFor(LONG)
    await sidebarItem(tab2, chatId).filter({ hasText: RENAMED }).waitFor(LONG)
    const { chat } = await rpc(page, 'chats.get', { id: chatId })
    assert.equal(chat.short, RENAMED)
  })

  it('pins and unpins the conversation; the second tab follows', async () => {
    const { page } = browser
    const pin = (p) => sidebarItem(p, chatId).locator('.pin')
    await contextAction(page, chatId, 'pin')
    await pin(page).waitFor(LONG)
    await pin(tab2).waitFor(LONG)
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.pinned, true)
    await contextAction(page, chatId, 'pin')
    await pin(page).waitFor({ state: 'detached', ...LONG })
    await pin(tab2).waitFor({ state: 'detached', ...LONG })
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.pinned, false)
  })

  it('search finds the conversation by its new title and reports nothing for an unknown word', async () => {
    const { page } = browser
    const search = page.locator('[data-testid="chat-search"]')
    await search.click()
    await search.fill('quantum')
    await page.locator('[data-testid="search-stats"]').waitFor(LONG)
    await sidebarItem(page, chatId).waitFor(LONG)
    await screenshot(page, 'chat-search')

    await search.fill('xylophone-nowhere')
    await page.locator('[data-testid="search-empty"]').waitFor(LONG)
    assert.equal(await sidebarItem(page, chatId).count(), 0)

    await search.fill('')
    await sidebarItem(page, chatId).waitFor(LONG)
  })

  it('deletes the conversation; both tabs drop it and the window returns to a new chat', async () => {
    const { page, consoleLines } = browser
    await contextAction(page, chatId, 'delete')
    await sidebarItem(page, chatId).waitFor({ state: 'detached', ...LONG })
    await sidebarItem(tab2, chatId).waitFor({ state: 'detached', ...LONG })
    await page.waitForFunction(() => location.hash === '#/' || location.hash === '', null, LONG)
    await page.waitForSelector('[data-screen="new-chat"]', LONG)
    await tab2.waitForSelector('[data-testid="no-chats"]', LONG)
    const { exists } = await rpc(page, 'chats.exists', { id: chatId })
    assert.equal(exists, false)
    const { messages } = await rpc(page, 'messages.list', { chatId })
    assert.deepEqual(messages, [])

    assert.ok(!server.output().includes(API_KEY), 'the API key appeared in the program output')
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})
