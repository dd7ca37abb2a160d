// The knowledge folder end to end: on the new-chat page the folder is chosen in the folder
// browser the core serves to a browser tab (starting at the home folder, folders only), the
// message is sent, the new chat keeps the folder, and the fake model's search of the folder
// comes back to it with the folder's location masked; the page shows the tool step and the
// side panel names the folder.
import assert from 'node:assert/strict'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud, offeredTools, textOf } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-knowledge-key'
const MODEL = 'fake-knowledge-model'
const TOOL = 'knowledgeBase_search'
const CALL_ID = 'call_e2e_kb_1'
const PROMPT = 'What is left to do in my notes?'
const FINAL_ANSWER = ['Your notes say: ', 'water the plants.']

describe('knowledge folder: chosen on the new-chat page, searched by the model', () => {
  let cloud
  let server
  let browser
  let home = ''
  let folder = ''

  before(async () => {
    home = await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-home-'))
    folder = path.join(home, 'Projects', 'notes')
    await mkdir(path.join(folder, 'garden'), { recursive: true })
    await writeFile(path.join(folder, 'garden', 'plan.md'), '# Plan\nTODO: water the plants\n')
    await writeFile(path.join(home, 'Projects', 'not-a-folder.txt'), 'a file the browser never lists')
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL, title: 'Notes' })
    cloud.scripts.set(PROMPT, [
      {
        check: (body) => {
          const offered = offeredTools(body)
          if (!offered.includes(TOOL)) return `the program did not offer ${TOOL} (offered: ${JSON.stringify(offered)})`
          if (!textOf(body.messages?.[0]?.content).includes('"notes" 的本地知识库文件夹')) return 'the system text lacks the knowledge-folder notice'
        },
        toolCalls: [{ id: CALL_ID, name: TOOL, arguments: { query: 'todo' } }],
        delayMs: 20,
      },
      {
        check: (body) => {
          const result = (body.messages ?? []).find((m) => m.role === 'tool' && m.tool_call_id === CALL_ID)
          if (!result) return `no tool message answers ${CALL_ID}`
          const text = textOf(result.content)
          if (!text.includes('garden/plan.md:2: TODO: water the plants')) return `the search result lacks the match: ${text}`
          if (JSON.stringify(body).includes(home)) return 'a request shows the folder\'s real location'
        },
        content: FINAL_ANSWER,
        delayMs: 20,
      },
    ])
    // The folder browser starts at the home folder of the program.
    server = await startServer({ env: { HOME: home } })
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
    if (home) await rm(home, { recursive: true, force: true })
  })

  it('chooses the folder in the folder browser, sends, and the chat keeps it', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })

    await page.locator('[data-testid="more-actions"]').click()
    const item = page.locator('.zv-menu [data-action="knowledge-base"]')
    await item.click()
    const dialog = page.locator('[data-testid="folder-browser"]')
    await dialog.waitFor(LONG)
    const pathField = dialog.locator('[data-testid="folder-path"]')
    await waitUntil(async () => (await pathField.inputValue()) === home, 'the browser did not start at the home folder')
    await dialog.locator('[data-testid="folder-entry"][data-name="Projects"]').click()
    await waitUntil(async () => (await pathField.inputValue()) === path.join(home, 'Projects'), 'Projects did not open')
    const names = await dialog.locator('[data-testid="folder-entry"]').evaluateAll((els) => els.map((e) => e.dataset.name))
    assert.deepEqual(names, ['notes'], 'the browser lists folders only')
    await dialog.locator('[data-testid="folder-entry"][data-name="notes"]').click()
    await waitUntil(async () => (await pathField.inputValue()) === folder, 'notes did not open')
    await screenshot(page, 'knowledge-folder-browser')
    await dialog.locator('[data-testid="folder-choose"]').click()
    await dialog.waitFor({ state: 'detached', ...LONG })

    // The three tools are on and the switch names the pending folder.
    const kbTools = async () => (await rpc(page, 'tools.list')).tools.filter((t) => t.id.startsWith('knowledgeBase_')).map((t) => t.enabled)
    await waitUntil(async () => (await kbTools()).every(Boolean), 'the knowledge-base tools were not switched on')
    await page.locator('[data-testid="more-actions"]').click()
    const checked = page.locator('.zv-menu [data-action="knowledge-base"][data-checked="true"]')
    await checked.waitFor(LONG)
    assert.ok((await checked.getAttribute('title')).includes(folder), 'the tooltip does not name the folder')
    await page.keyboard.press('Escape')
    await page.locator('.zv-menu').waitFor({ state: 'detached', ...LONG })

    await page.locator('[data-testid="composer-input"]').fill(PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    const chatId = (await currentRoute(page)).replace('/chat/', '')
    assert.deepEqual(await rpc(page, 'chats.getKnowledgeBasePath', { chatId }), { success: true, path: folder })

    const finalText = FINAL_ANSWER.join('')
    await waitUntil(async () => {
      if (cloud.failures.length) assert.fail(`the fake model service refused a request: ${cloud.failures.join('; ')}`)
      return (await lastAssistant(page).filter({ hasText: finalText }).count()) > 0
    }, 'the final answer did not appear', LONG.timeout)

    const turn = page.locator('.msg-turn').filter({ hasText: PROMPT })
    await turn.locator('[data-testid="agent-steps"] .summary').click()
    const toolStep = turn.locator('[data-testid="agent-steps"] .step[data-role="tool"]')
    await toolStep.waitFor(LONG)
    assert.ok((await toolStep.textContent()).includes(TOOL))
    const { messages } = await rpc(page, 'messages.list', { chatId })
    const tool = messages.find((m) => m.role === 'tool')
    assert.equal(tool?.toolInvocation?.toolName, TOOL)
    assert.ok(!JSON.stringify(messages).includes(home), 'a stored message shows the folder\'s real location')

    // The new chat keeps the folder: the switch stays on and the side panel names it.
    await page.locator('[data-testid="more-actions"]').click()
    await page.locator('.zv-menu [data-action="knowledge-base"][data-checked="true"]').waitFor(LONG)
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="toggle-side-panel"]').click()
    await page.locator('[data-testid="config-knowledge-folder-path"]').filter({ hasText: folder }).waitFor(LONG)
    await screenshot(page, 'knowledge-folder-chat')
  })

  it('left no page errors', async () => {
    assert.deepEqual(cloud.failures, [])
    assert.deepEqual(browser.consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})
