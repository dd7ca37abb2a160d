// Chat screens end to end, second part: editing a sent message and a model that calls one of the
// built-in chat-history tools. A conversation of two turns is edited through the edit dialog (a
// blank text is refused; a real edit changes only that message's text and preview, keeps every
// later message and asks the model for nothing), and a second tab showing the conversation
// follows. Then, with the chat-history tools switched on from the composer, the fake model
// searches the history for the edited word, gets the tool result back in its follow-up request
// and answers; the page shows the tool step and the final answer. Last, an edit while the
// conversation is answering is refused.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, goRoute, launchBrowser, openApp, openTab, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, sidebarItem, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud, offeredTools, textOf } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-edit-tools-key'
const TITLE = 'Falcon questions'
const MODEL = 'fake-tool-model'
const FIRST_PROMPT = 'Tell me about the peregrine falcon'
const FIRST_ANSWER = ['Falcons are ', 'fast birds of prey.']
const SECOND_PROMPT = 'How fast can it dive?'
const SECOND_ANSWER = ['Over three hundred ', 'kilometres per hour.']
// Longer than the 50-unit message preview.
const EDITED = 'Tell me about the pelican instead, the large water bird with a throat pouch'
const TOOL = 'chatHistory_search'
const CALL_ID = 'call_e2e_history_1'
const TOOL_PROMPT = 'Which of my earlier chats mentioned a pelican?'
const BEFORE_TOOL = ['Let me look through ', 'your earlier chats.']
const FINAL_ANSWER = ['You asked about the pelican ', 'in an earlier chat.']
const SLOW_PROMPT = 'Now list every bird you know, slowly'
const SLOW_PIECES = Array.from({ length: 40 }, (_, i) => `bird${i} `)

const userBubble = (page, text) => page.locator('.msg-item[data-role="user"]').filter({ hasText: text })
const toast = (page, text) => page.locator('[data-sonner-toast]').filter({ hasText: text })

/** Waits for `locator`, stopping at once with the reason when the fake service refused a request. */
async function waitOrRefused(locator, cloud, what) {
  const deadline = Date.now() + LONG.timeout
  for (;;) {
    if (cloud.failures.length > 0) assert.fail(`the fake model service refused a request: ${cloud.failures.join('; ')}`)
    if ((await locator.count()) > 0 && (await locator.first().isVisible())) return
    if (Date.now() > deadline) throw new Error(`${what} did not appear`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

async function waitIdle(page, chatId) {
  await page.locator('[data-testid="send-button"]').waitFor(LONG)
  await waitUntil(async () => {
    const { messages } = await rpc(page, 'messages.list', { chatId })
    return messages.length > 0 && messages.every((m) => m.status === 'completed')
  }, 'the run did not end')
}

async function openEditDialog(page, text) {
  const bubble = userBubble(page, text)
  await bubble.hover()
  await bubble.locator('[data-testid="msg-edit"]').click()
  const dialog = page.locator('[data-testid="edit-dialog"]')
  await dialog.waitFor(LONG)
  return dialog
}

describe('chat: editing a message and a chat-history tool step', () => {
  let cloud
  let server
  let browser
  let tab2
  let chatA = ''
  let chatB = ''

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL, title: TITLE })
    cloud.scripts.set(FIRST_PROMPT, [{ content: FIRST_ANSWER, delayMs: 20 }])
    cloud.scripts.set(SECOND_PROMPT, [{ content: SECOND_ANSWER, delayMs: 20 }])
    cloud.scripts.set(SLOW_PROMPT, [{ content: SLOW_PIECES, delayMs: 250 }])
    cloud.scripts.set(TOOL_PROMPT, [
      {
        check: (body) => {
          const offered = offeredTools(body)
          if (!offered.includes(TOOL)) return `the program did not offer ${TOOL} (offered: ${JSON.stringify(offered)})`
        },
        content: BEFORE_TOOL,
        toolCalls: [{ id: CALL_ID, name: TOOL, arguments: { query: 'pelican' } }],
        delayMs: 20,
      },
      { check: checkFollowUp, content: FINAL_ANSWER, delayMs: 20 },
    ])
    server = await startServer()
    browser = await launchBrowser()
  })

  /** The request after the tool ran must carry the model's call and the tool's result. */
  function checkFollowUp(body) {
    const messages = body.messages ?? []
    const asked = messages.find((m) => m.role === 'assistant' && Array.isArray(m.tool_calls))
    const call = asked?.tool_calls?.find((c) => c.id === CALL_ID)
    if (!call) return `no assistant message carries the tool call ${CALL_ID} (roles: ${messages.map((m) => m.role).join(', ')})`
    if (call.function?.name !== TOOL) return `the tool call names ${call.function?.name}, not ${TOOL}`
    let args
    try {
      args = JSON.parse(call.function.arguments)
    } catch {
      return `the tool call's arguments are not JSON text: ${call.function?.arguments}`
    }
    if (args?.query !== 'pelican') return `the tool call's arguments changed: ${call.function.arguments}`
    const result = messages.find((m) => m.role === 'tool' && m.tool_call_id === CALL_ID)
    if (!result) return `no tool message answers ${CALL_ID}`
    const text = textOf(result.content)
    // The search sees the edited text of the other conversation and leaves out its own.
    if (!text.includes(chatA) || !text.includes('pelican')) return `the tool result does not name the edited conversation: ${text}`
    if (text.includes(chatB)) return `the tool result lists the conversation it runs in: ${text}`
    if (messages.indexOf(result) < messages.indexOf(asked)) return 'the tool result comes before the call'
  }

  after(async () => {
    await tab2?.close().catch(() => {})
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('holds a conversation of two turns, shown in a second tab', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })

    await page.locator('[data-testid="composer-input"]').fill(FIRST_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatA = (await currentRoute(page)).replace('/chat/', '')
    await lastAssistant(page).filter({ hasText: FIRST_ANSWER.join('') }).waitFor(LONG)
    await waitIdle(page, chatA)

    await page.locator('[data-testid="composer-input"]').fill(SECOND_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await lastAssistant(page).filter({ hasText: SECOND_ANSWER.join('') }).waitFor(LONG)
    await waitIdle(page, chatA)

    await sidebarItem(page, chatA).filter({ hasText: TITLE }).waitFor(LONG)
    tab2 = await openTab(browser, server, `/chat/${chatA}`)
    await userBubble(tab2, FIRST_PROMPT).waitFor(LONG)
    await tab2.locator('.msg-item[data-role="assistant"]').filter({ hasText: SECOND_ANSWER.join('') }).waitFor(LONG)
  })

  it('refuses a blank edit and changes nothing', async () => {
    const { page } = browser
    const before = (await rpc(page, 'messages.list', { chatId: chatA })).messages
    const dialog = await openEditDialog(page, FIRST_PROMPT)
    assert.equal(await dialog.locator('[data-testid="edit-text"]').inputValue(), FIRST_PROMPT)
    await dialog.locator('[data-testid="edit-text"]').fill('   \n ')
    await dialog.locator('[data-testid="edit-save"]').click()
    // The core refuses with "消息内容不能为空" and its code; the page says it in its own language.
    const lang = await page.evaluate(() => document.documentElement.lang)
    await toast(page, lang === 'zh-CN' ? '消息内容不能为空' : 'The message cannot be empty').waitFor(LONG)
    assert.deepEqual((await rpc(page, 'messages.list', { chatId: chatA })).messages, before)
    await userBubble(page, FIRST_PROMPT).waitFor(LONG)
  })

  it('edits the first message: only its text and preview change, later turns stay, no answer is requested', async () => {
    const { page } = browser
    const before = (await rpc(page, 'messages.list', { chatId: chatA })).messages
    assert.deepEqual(
      before.map((m) => m.role),
      ['user', 'assistant', 'user', 'assistant'],
    )
    const requestsBefore = cloud.requests.length

    const dialog = await openEditDialog(page, FIRST_PROMPT)
    // The dialog is filled afresh with the stored text, not with what the refused edit left.
    const area = dialog.locator('[data-testid="edit-text"]')
    assert.equal(await area.inputValue(), FIRST_PROMPT)
    await area.fill(EDITED)
    await screenshot(page, 'chat-edit-dialog')
    await dialog.locator('[data-testid="edit-save"]').click()
    await dialog.waitFor({ state: 'detached', ...LONG })
    await toast(page, 'Message edited').waitFor(LONG)

    for (const p of [page, tab2]) {
      await userBubble(p, EDITED).waitFor(LONG)
      assert.equal(await userBubble(p, FIRST_PROMPT).count(), 0)
      await userBubble(p, SECOND_PROMPT).waitFor(LONG)
      await p.locator('.msg-item[data-role="assistant"]').filter({ hasText: FIRST_ANSWER.join('') }).waitFor(LONG)
      await p.locator('.msg-item[data-role="assistant"]').filter({ hasText: SECOND_ANSWER.join('') }).waitFor(LONG)
    }

    const after = (await rpc(page, 'messages.list', { chatId: chatA })).messages
    assert.deepEqual(
      after.map((m) => m.id),
      before.map((m) => m.id),
    )
    assert.equal(after[0].content, EDITED)
    assert.equal(after[0].short, EDITED.slice(0, 50) + '...')
    assert.equal(after[0].timestamp, before[0].timestamp)
    assert.deepEqual(after.slice(1), before.slice(1))

    // An edit never starts a run: a while later the model was asked nothing and nothing is busy.
    await page.waitForTimeout(1000)
    assert.equal(cloud.requests.length, requestsBefore)
    assert.equal(await page.locator('[data-testid="stop-button"]').count(), 0)
    assert.equal(await page.locator('.msg-item').count(), 4)
    await screenshot(page, 'chat-edited')

    // Search follows the edit: the new word finds the conversation, the replaced one no longer does.
    const search = page.locator('[data-testid="chat-search"]')
    await search.click()
    await search.fill('pelican')
    await sidebarItem(page, chatA).waitFor(LONG)
    await search.fill('peregrine')
    await page.locator('[data-testid="search-empty"]').waitFor(LONG)
    assert.equal(await sidebarItem(page, chatA).count(), 0)
    await search.fill('')
    await sidebarItem(page, chatA).waitFor(LONG)
  })

  it('the model searches the chat history with a tool; the step and the final answer show', async () => {
    const { page } = browser
    await page.locator('[data-testid="new-chat"]').click()
    await page.waitForSelector('[data-screen="new-chat"]', LONG)
    // Switching the chat-history tools on from the new-chat screen opens a conversation for them.
    await page.locator('[data-testid="more-actions"]').click()
    const toggle = page.locator('.zv-menu [data-action="chat-history"]')
    await toggle.click()
    await page.waitForFunction((a) => location.hash.startsWith('#/chat/') && !location.hash.endsWith(a), chatA, LONG)
    chatB = (await currentRoute(page)).replace('/chat/', '')
    const historyTools = async () =>
      (await rpc(page, 'tools.list')).tools.filter((t) => t.id.startsWith('chatHistory_')).map((t) => [t.id, t.enabled])
    await waitUntil(async () => (await historyTools()).every(([, on]) => on), 'the chat-history tools were not switched on')
    assert.deepEqual(await historyTools(), [
      ['chatHistory_getMessages', true],
      ['chatHistory_listChats', true],
      ['chatHistory_search', true],
    ])
    // The new conversation's composer shows the switch on.
    if ((await page.locator('.zv-menu').count()) === 0) await page.locator('[data-testid="more-actions"]').click()
    await page.locator('.zv-menu [data-action="chat-history"][data-checked="true"]').waitFor(LONG)
    await page.keyboard.press('Escape')
    await page.locator('.zv-menu').waitFor({ state: 'detached', ...LONG })

    const requestsBefore = cloud.requests.length
    await page.locator('[data-testid="composer-input"]').fill(TOOL_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    const finalText = FINAL_ANSWER.join('')
    await waitOrRefused(lastAssistant(page).filter({ hasText: finalText }), cloud, 'the final answer')
    await waitIdle(page, chatB)
    const asked = cloud.requests.slice(requestsBefore).filter((b) => b.stream && (b.messages ?? []).some((m) => textOf(m.content) === TOOL_PROMPT))
    assert.equal(asked.length, 2, 'expected the tool call request and one follow-up')

    // One turn: the call is its step and the last text its answer; the text before the call
    // stays stored but out of view (an earlier answer without reasoning or a tool call).
    const turn = page.locator('.msg-turn').filter({ hasText: TOOL_PROMPT })
    await turn.locator('[data-testid="agent-steps"] .summary').click()
    const toolStep = turn.locator('[data-testid="agent-steps"] .step[data-role="tool"]')
    await toolStep.waitFor(LONG)
    assert.equal((await toolStep.textContent()).includes(TOOL), true)
    assert.equal(await turn.locator('.msg-item[data-role="assistant"]').count(), 1)
    await turn.locator('.msg-item[data-role="assistant"]').filter({ hasText: finalText }).waitFor(LONG)
    await screenshot(page, 'chat-tool-steps')

    await toolStep.click()
    const panelStep = page.locator('[data-testid="panel-step"]').filter({ hasText: `Tool call: ${TOOL}` })
    await panelStep.waitFor(LONG)
    await panelStep.filter({ hasText: chatA }).waitFor(LONG)
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="side-panel"]')
      return el !== null && el.getBoundingClientRect().right <= window.innerWidth
    }, null, LONG)
    await screenshot(page, 'chat-tool-panel')
    await page.locator('[data-testid="panel-close"]').click()
    await panelStep.waitFor({ state: 'detached', ...LONG })

    const { messages } = await rpc(page, 'messages.list', { chatId: chatB })
    assert.deepEqual(
      messages.map((m) => m.role),
      ['user', 'assistant', 'tool', 'assistant'],
    )
    const [, pre, tool, answer] = messages
    assert.equal(pre.content, BEFORE_TOOL.join(''))
    assert.equal(tool.status, 'completed')
    assert.equal(tool.toolInvocation?.toolName, TOOL)
    assert.equal(tool.toolInvocation?.toolCallId, CALL_ID)
    assert.deepEqual(tool.toolInvocation?.input, { query: 'pelican' })
    assert.ok(JSON.stringify(tool.content).includes(chatA), 'the stored tool message lacks the found conversation')
    assert.equal(answer.content, finalText)
    assert.equal(answer.status, 'completed')

    // The second tab opens the conversation and shows the same step and answer.
    await goRoute(tab2, `/chat/${chatB}`)
    await sidebarItem(tab2, chatB).waitFor(LONG)
    await tab2.locator('.msg-turn [data-testid="agent-steps"]').waitFor(LONG)
    await lastAssistant(tab2).filter({ hasText: finalText }).waitFor(LONG)
  })

  it('an edit while the conversation is answering is refused, by the page and by the core', async () => {
    const { page } = browser
    await goRoute(page, `/chat/${chatA}`)
    await userBubble(page, EDITED).waitFor(LONG)
    await page.locator('[data-testid="composer-input"]').fill(SLOW_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await lastAssistant(page).filter({ hasText: 'bird1 ' }).waitFor(LONG)
    const before = (await rpc(page, 'messages.list', { chatId: chatA })).messages.find((m) => m.role === 'user')

    const dialog = await openEditDialog(page, EDITED)
    await dialog.locator('[data-testid="edit-text"]').fill('An edit during the answer')
    await dialog.locator('[data-testid="edit-save"]').click()
    await toast(page, 'This chat is processing messages, please try again later').waitFor(LONG)
    const refused = await rpc(page, 'chat.editMessage', { chatId: chatA, messageId: before.id, content: 'Another edit' })
    assert.equal(refused.success, false)
    assert.equal(refused.errorKey, 'chat.processing')
    const stored = (await rpc(page, 'messages.list', { chatId: chatA })).messages.find((m) => m.id === before.id)
    assert.deepEqual(stored, before)
    await userBubble(page, EDITED).waitFor(LONG)

    await page.locator('[data-testid="stop-button"]').click()
    await waitIdle(page, chatA)
  })

  it('left no page errors and no key in the output', async () => {
    assert.deepEqual(cloud.failures, [])
    assert.ok(!server.output().includes(API_KEY), 'the API key appeared in the program output')
    assert.deepEqual(browser.consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})
