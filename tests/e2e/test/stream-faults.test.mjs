// A stream that breaks in the middle: one chunk the service sends is not JSON. The answer keeps
// every piece of text that arrived (before and after the broken chunk) and says in the window's
// own language that the service sent a malformed chunk, instead of showing the broken fragment.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, openApp, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-faults-key'
const MODEL = 'fake-faults-model'
const PROMPT = 'Answer with a broken chunk in the middle'
const BROKEN = '{"choices":[{"delta":{"content":"frag'

describe('stream faults', () => {
  let cloud
  let server
  let browser

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(PROMPT, [{ content: ['Before the break, ', { raw: BROKEN }, 'after the break.'], delayMs: 20 }])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('a malformed chunk keeps the text that arrived and names the fault in both languages', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await page.locator('[data-testid="composer-input"]').fill(PROMPT)
    await page.locator('[data-testid="send-button"]').click()

    const answer = lastAssistant(page)
    const error = answer.locator('[data-testid="msg-error"]')
    await error.filter({ hasText: 'The service sent a malformed chunk' }).waitFor(LONG)
    await answer.locator('.markdown-body').filter({ hasText: 'Before the break, after the break.' }).waitFor(LONG)
    assert.equal(await answer.getByText('frag').count(), 0, 'the broken fragment is not shown')

    await rpc(page, 'kv.set', { key: 'zentrova-locale', value: 'zh-CN' })
    await page.reload({ waitUntil: 'load' })
    await lastAssistant(page).locator('[data-testid="msg-error"]').filter({ hasText: '服务返回了格式错误的数据块' }).waitFor(LONG)
    await lastAssistant(page).locator('.markdown-body').filter({ hasText: 'Before the break, after the break.' }).waitFor(LONG)
  })
})
