// My Memory and My Prompts end to end, and the new-chat page's tool switch-off. A fresh load of
// the new-chat page with the chat-history tools left on offers the model no tool. Two chats later
// the memory screen generates a memory from them (one request, not streamed, with the user's
// own words), shows it, and the next chat's request carries it in its system text. The prompt
// library creates, searches, uses and deletes prompts while a second tab follows, and "/" in the
// composer inserts a prompt.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, goRoute, launchBrowser, openApp, openTab, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud, offeredTools, textOf } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-memory-prompts-key'
const MODEL = 'fake-memory-model'
const PROMPT_A = 'I write firmware in Rust for small boards'
const PROMPT_B = 'Suggest a weekend hike near the sea'
const PROMPT_C = 'What should I learn next?'
const MEMORY = '- 用户用 Rust 编写嵌入式固件\n- 用户喜欢海边徒步'
const MEMORY_USER_MESSAGE = `以下是用户最近的聊天发言：\n${PROMPT_B}\n---\n${PROMPT_A}`
const HISTORY_TOOLS = ['chatHistory_search', 'chatHistory_getMessages', 'chatHistory_listChats']

const toast = (page, text) => page.locator('[data-sonner-toast]').filter({ hasText: text })

async function sendFromNewChat(page, text, answer) {
  await goRoute(page, '/')
  await page.waitForSelector('[data-screen="new-chat"]')
  await page.locator('[data-testid="composer-input"]').fill(text)
  await page.locator('[data-testid="send-button"]').click()
  await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
  await lastAssistant(page).filter({ hasText: answer }).waitFor(LONG)
  const chatId = (await currentRoute(page)).replace('/chat/', '')
  await waitUntil(async () => {
    const { messages } = await rpc(page, 'messages.list', { chatId })
    return messages.length > 1 && messages.every((m) => m.status === 'completed')
  }, 'the run did not end')
  return chatId
}

describe('memory, prompts and the new-chat page', () => {
  let cloud
  let server
  let browser
  let tab2

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(PROMPT_A, [
      {
        check: (body) => (offeredTools(body).length ? `a fresh new-chat page offered tools: ${offeredTools(body)}` : undefined),
        content: ['Nice, ', 'Rust suits firmware.'],
      },
    ])
    cloud.scripts.set(PROMPT_B, [{ content: ['Try the ', 'coastal path.'] }])
    cloud.scripts.set(MEMORY_USER_MESSAGE, [
      {
        check: (body) => {
          if (body.stream) return 'the memory request was streamed'
          if (body.temperature !== 0.3) return `temperature ${body.temperature}`
          const [system, user] = body.messages ?? []
          if (system?.role !== 'system' || !textOf(system.content).startsWith('你是一个记忆助手。请根据用户的聊天历史'))
            return `unexpected system prompt: ${JSON.stringify(system)}`
          if (user?.role !== 'user' || body.messages.length !== 2) return 'not one system and one user message'
        },
        content: [MEMORY],
      },
    ])
    cloud.scripts.set(PROMPT_C, [
      {
        check: (body) => {
          const system = (body.messages ?? []).find((m) => m.role === 'system')
          const want = `以下是关于当前用户的记忆信息，请在回复时参考：\n${MEMORY}`
          if (!textOf(system?.content).includes(want)) return `the system text lacks the memory: ${JSON.stringify(system)}`
        },
        content: ['Embedded ', 'async Rust.'],
      },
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

  it('a fresh load of the new-chat page switches the chat-history tools off before the first send', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await rpc(page, 'tools.setManyEnabled', { ids: HISTORY_TOOLS, enabled: true })
    await page.reload({ waitUntil: 'load' })
    await page.waitForSelector('[data-screen="new-chat"]')
    await sendFromNewChat(page, PROMPT_A, 'Rust suits firmware.')
    assert.deepEqual(cloud.failures, [])
    const { tools } = await rpc(page, 'tools.list', {})
    assert.deepEqual(tools.filter((t) => t.enabled).map((t) => t.id), [])
  })

  it('generates a memory from two chats and the next request carries it', async () => {
    const { page } = browser
    await sendFromNewChat(page, PROMPT_B, 'coastal path.')
    await goRoute(page, '/memory')
    await page.locator('[data-testid="memory-empty"]').waitFor(LONG)
    await page.locator('[data-testid="memory-generate"]').click()
    await toast(page, 'Memory generated successfully').waitFor(LONG)
    assert.deepEqual(cloud.failures, [])
    assert.equal(await page.locator('[data-testid="memory-content"]').textContent(), MEMORY)
    assert.match(await page.locator('[data-testid="memory-updated"]').textContent(), /^Last updated: /)
    assert.equal(await page.locator('[data-testid="memory-generate"]').textContent().then((t) => t.trim()), 'Update Memory')
    const { state } = await rpc(page, 'memory.get', {})
    assert.equal(state.isGenerating, false)

    await sendFromNewChat(page, PROMPT_C, 'async Rust.')
    assert.deepEqual(cloud.failures, [])
  })

  it('creates, searches, uses and deletes prompts while a second tab follows', async () => {
    const { page } = browser
    await goRoute(page, '/prompts')
    tab2 = await openTab(browser, server, '/prompts')
    await tab2.locator('[data-testid="prompts-empty"]').waitFor(LONG)

    const create = async (title, content) => {
      await page.locator('[data-testid="prompt-create"]').click()
      await page.locator('[data-testid="prompt-title-input"]').fill(title)
      await page.locator('[data-testid="prompt-content-input"]').fill(content)
      await page.locator('[data-testid="prompt-submit"]').click()
      await page.locator('[data-testid="prompt-dialog"]').waitFor({ state: 'detached', ...LONG })
    }
    await create('   ', '  Summarise the text in three bullet points.  ')
    await create('Reviewer', 'Review the code for bugs')
    const cards = (p) => p.locator('[data-testid="prompt-card"]')
    await waitUntil(async () => (await cards(tab2).count()) === 2, 'the second tab did not follow')
    assert.equal(await cards(tab2).first().locator('[data-testid="prompt-title"]').textContent(), 'Reviewer')
    assert.equal(await cards(tab2).nth(1).locator('[data-testid="prompt-title"]').count(), 0)
    assert.equal(await cards(tab2).nth(1).locator('[data-testid="prompt-content"]').textContent(), 'Summarise the text in three bullet points.')

    await page.locator('[data-testid="prompt-search"]').fill('REVIEW')
    await waitUntil(async () => (await cards(page).count()) === 1, 'the search did not filter')
    assert.equal(await page.locator('[data-testid="prompt-count"]').textContent(), 'Found 1 prompt')
    await page.locator('[data-testid="prompt-search"]').fill('nothing matches this')
    await page.locator('[data-testid="prompts-no-results"]').waitFor(LONG)
    await page.locator('[data-testid="prompt-search"]').fill('review')

    await cards(page).first().locator('[data-testid="prompt-use"]').click()
    await page.waitForSelector('[data-screen="new-chat"]')
    assert.equal(await currentRoute(page), '/')
    assert.equal(await page.locator('[data-testid="composer-input"]').inputValue(), 'Review the code for bugs')

    // "/" in an empty input lists the prompts; Enter inserts the chosen one.
    const input = page.locator('[data-testid="composer-input"]')
    await input.fill('')
    await input.pressSequentially('/summ')
    await page.locator('[data-testid="prompt-picker-option"]').first().waitFor(LONG)
    assert.equal(await page.locator('[data-testid="prompt-picker-option"]').count(), 1)
    await input.press('Enter')
    assert.equal(await input.inputValue(), 'Summarise the text in three bullet points.')
    assert.equal(await page.locator('[data-testid="prompt-picker"]').count(), 0)

    await goRoute(page, '/prompts')
    await cards(page).first().locator('[data-testid="prompt-delete"]').click()
    await page.locator('[data-testid="prompt-delete-confirm"]').click()
    await toast(page, 'Prompt deleted').waitFor(LONG)
    await waitUntil(async () => (await cards(tab2).count()) === 1, 'the second tab kept the deleted prompt')
    assert.equal(await cards(tab2).first().locator('[data-testid="prompt-title"]').count(), 0)
  })
})
