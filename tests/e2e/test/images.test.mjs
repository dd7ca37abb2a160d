// An attached image goes all the way: chosen in the composer, sent, stored by the core, and
// shown in the conversation again after a reload, from the address the core hands out. The
// model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, RED_DOT_PNG, lastAssistant, rpc, screenshotBothThemes, setUpFakeProvider } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-images'
const MODEL = 'fake-vision-model'
const PROMPT = 'What colour is this dot?'
const ANSWER = ['It is ', 'red.']

describe('images: attach, send, see it after a reload', () => {
  let cloud
  let server
  let browser

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(PROMPT, [{ content: ANSWER, delayMs: 20 }])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('shows the sent image in the conversation after a reload', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })

    await page.locator('[data-testid="image-input"]').setInputFiles({ name: 'red dot.png', mimeType: 'image/png', buffer: RED_DOT_PNG })
    await page.locator('[data-testid="composer"] img').first().waitFor(LONG)
    await page.locator('[data-testid="composer-input"]').fill(PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await lastAssistant(page).filter({ hasText: ANSWER.join('') }).waitFor(LONG)
    const chatId = (await currentRoute(page)).replace('/chat/', '')

    // The model got the image itself.
    const request = cloud.requests.find((body) => JSON.stringify(body.messages ?? []).includes('data:image/png;base64,'))
    assert.ok(request, 'no request carried the image')

    await page.reload({ waitUntil: 'load' })
    const img = page.locator('.msg-item[data-role="user"] img')
    await img.waitFor(LONG)
    await page.waitForFunction(() => {
      const el = document.querySelector('.msg-item[data-role="user"] img')
      return el && el.complete && el.naturalWidth === 2
    }, null, LONG)
    const src = await img.getAttribute('src')
    assert.match(src, /^\/local-file\/data\/images\/[^/]+\.png$/)
    const served = await page.evaluate(async (u) => {
      const r = await fetch(u)
      return { status: r.status, type: r.headers.get('content-type') }
    }, src)
    assert.deepEqual(served, { status: 200, type: 'image/png' })

    const { messages } = await rpc(page, 'messages.list', { chatId })
    const user = messages.find((m) => m.role === 'user')
    assert.ok(Array.isArray(user.content) && user.content.some((p) => p?.type === 'image'), JSON.stringify(user.content))
    await screenshotBothThemes(page, 'image-after-reload', { screenshot })
  })
})
