// MCP end to end: a user adds the MCP reference server (from npm, on loopback) in the MCP
// settings tab and sees it connected with its tools; on the new-chat screen the composer's MCP
// selector offers its tools, and choosing "echo" creates and opens a conversation that keeps the
// choice. The fake model then calls the tool; its result reaches the follow-up request and the
// page shows the tool step and the answer.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, goRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud, offeredTools, textOf } from '../lib/fake-cloud.mjs'
import { startMcpReference } from '../lib/mcp-reference.mjs'

const API_KEY = 'sk-e2e-mcp-key'
const MODEL = 'fake-mcp-model'
const PROMPT = 'Please echo a greeting through the MCP server'
const CALL_ID = 'call_e2e_mcp_echo'
const MESSAGE = 'hello from the browser test'
const FINAL = ['The server echoed ', 'your greeting.']

describe('mcp: a server added in settings serves a tool in a chat', () => {
  let cloud
  let mcp
  let server
  let browser
  let serverId = ''
  let chatId = ''

  const toolName = () => `mcp_${serverId}_echo`

  before(async () => {
    mcp = await startMcpReference()
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(PROMPT, [
      {
        check: (body) => {
          const offered = offeredTools(body)
          if (!offered.includes(toolName())) return `the program did not offer ${toolName()} (offered: ${JSON.stringify(offered)})`
        },
        // Read when the request comes: the server's id is known only once it was added.
        get toolCalls() {
          return [{ id: CALL_ID, name: toolName(), arguments: { message: MESSAGE } }]
        },
        delayMs: 20,
      },
      {
        check: (body) => {
          const result = (body.messages ?? []).find((m) => m.role === 'tool' && m.tool_call_id === CALL_ID)
          if (!result) return 'no tool result in the follow-up request'
          if (textOf(result.content) !== `Echo: ${MESSAGE}`) return `unexpected tool result: ${textOf(result.content)}`
        },
        content: FINAL,
        delayMs: 20,
      },
    ])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
    await mcp?.stop()
  })

  it('adds the server in settings and shows it connected with its tools', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await goRoute(page, '/setting/mcp')
    await page.locator('[data-testid="mcp-settings"]').waitFor(LONG)
    await page.locator('[data-testid="mcp-empty"]').waitFor(LONG)

    await page.locator('[data-testid="mcp-add"]').click()
    const dialog = page.locator('[data-testid="mcp-server-dialog"]')
    await dialog.waitFor(LONG)
    // A blank address is refused with the form's own words.
    await dialog.locator('[data-testid="mcp-name"]').fill('Everything')
    await dialog.locator('[data-testid="mcp-submit"]').click()
    await page.locator('[data-sonner-toast]').filter({ hasText: 'Please enter the server name and URL' }).waitFor(LONG)
    await dialog.locator('[data-testid="mcp-url"]').fill(mcp.url)
    await dialog.locator('[data-testid="mcp-headers"]').fill('{"X-Test": "secret-header-value"}')
    await dialog.locator('[data-testid="mcp-submit"]').click()
    await dialog.waitFor({ state: 'detached', ...LONG })
    await page.locator('[data-sonner-toast]').filter({ hasText: 'MCP server added' }).waitFor(LONG)

    const row = page.locator('[data-testid="mcp-server"]').filter({ hasText: 'Everything' })
    await row.locator('[data-testid="mcp-status"]').filter({ hasText: /Connected \(\d+ tools\)/ }).waitFor(LONG)
    await row.locator('[data-testid="mcp-expand"]').click()
    await row.locator('[data-testid="mcp-tool-chip"]').filter({ hasText: /^\s*echo\s*$/ }).click()
    const schema = page.locator('[data-testid="mcp-schema-dialog"]')
    await schema.filter({ hasText: '"message"' }).waitFor(LONG)
    await screenshot(page, 'mcp-settings-schema')
    await page.keyboard.press('Escape')

    const { servers } = await rpc(page, 'mcp.listServers')
    assert.equal(servers.length, 1)
    serverId = servers[0].id
    assert.equal(servers[0].state.status, 'connected')
    // The header's value never comes back to a window.
    assert.deepEqual(servers[0].headers, { 'X-Test': '********' })
    assert.equal(JSON.stringify(servers).includes('secret-header-value'), false)
  })

  it('chooses the echo tool in the composer on the new-chat screen, which opens a chat', async () => {
    const { page } = browser
    await goRoute(page, '/')
    await page.waitForSelector('[data-screen="new-chat"]', LONG)
    await page.locator('[data-testid="mcp-tool-selector"]').click()
    const popup = page.locator('[data-testid="mcp-tool-popup"]')
    await popup.waitFor(LONG)
    await popup.locator('[data-testid="mcp-tool-group"]').filter({ hasText: 'Everything' }).waitFor(LONG)
    await popup.locator('[data-testid="mcp-tool-item"][data-tool="echo"]').click()
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatId = (await currentRoute(page)).replace('/chat/', '')
    await page.locator('[data-testid="mcp-tool-count"]').filter({ hasText: '1' }).waitFor(LONG)
    const { keys } = await rpc(page, 'mcp.chatTools', { chatId })
    assert.deepEqual(keys, [`mcp:${serverId}:echo`])
    await screenshot(page, 'mcp-tool-selector')
    await page.keyboard.press('Escape')
  })

  it('sends; the model calls the tool and the step and the answer show', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill(PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    const finalText = FINAL.join('')
    await waitUntil(async () => {
      if (cloud.failures.length) assert.fail(cloud.failures.join('; '))
      return (await lastAssistant(page).filter({ hasText: finalText }).count()) > 0
    }, 'the final answer did not appear', LONG.timeout)
    await page.locator('[data-testid="send-button"]').waitFor(LONG)

    const turn = page.locator('.msg-turn').filter({ hasText: PROMPT })
    await turn.locator('[data-testid="agent-steps"] .summary').click()
    const step = turn.locator('[data-testid="agent-steps"] .step[data-role="tool"]')
    await step.waitFor(LONG)
    assert.equal((await step.textContent()).includes('echo'), true)
    await screenshot(page, 'mcp-tool-step')

    const { messages } = await rpc(page, 'messages.list', { chatId })
    const tool = messages.find((m) => m.role === 'tool')
    assert.equal(tool.toolInvocation.toolName, `mcp:${serverId}:echo`)
    assert.equal(tool.status, 'completed')
  })
})
