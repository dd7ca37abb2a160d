// An English interface shows English everywhere: every screen's text, an untitled chat's title
// and the core's own failures (which carry a catalogue code next to their Chinese text).
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { completeOnboarding, goRoute, launchBrowser, openApp, startServer } from '../lib/harness.mjs'
import { LONG, rpc, sidebarItem } from '../lib/chat-helpers.mjs'
import { unusedPort } from '../lib/fake-cloud.mjs'
import { setLanguage } from '../lib/themes.mjs'

const CJK = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/
const SCREENS = ['/', '/prompts', '/memory', ...['api', 'model', 'mcp', 'ui', 'data', 'guide', 'about'].map((t) => `/setting/${t}`)]

describe('languages: an English interface says everything in English', () => {
  let dataDir
  let server
  let browser

  before(async () => {
    dataDir = await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-languages-'))
    server = await startServer({ dataDir })
    browser = await launchBrowser()
    await openApp(browser.page, server)
    await rpc(browser.page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
    await completeOnboarding(browser.page)
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await rm(dataDir, { recursive: true, force: true })
  })

  it('shows no Chinese on any screen in English, the language list excepted', async () => {
    const { page } = browser
    await setLanguage(page, 'en-US')
    const found = []
    for (const route of SCREENS) {
      await goRoute(page, route)
      // Screens load on first use: wait until the route's content is there and settled.
      await page.waitForTimeout(800)
      const text = await page.evaluate(() => document.body.innerText)
      for (const line of text.split('\n')) if (CJK.test(line.replaceAll('简体中文', ''))) found.push(`${route}: ${line.trim()}`)
    }
    assert.deepEqual(found, [])
  })

  it('names an untitled chat in the interface language', async () => {
    const { page } = browser
    const { chat } = await rpc(page, 'chat.create', {})
    assert.equal(chat.title ?? '', '', 'the core sends no title of its own for an untitled chat')
    await goRoute(page, '/')
    for (const [lang, text] of [['en-US', 'New Chat'], ['zh-CN', '新的对话']]) {
      await setLanguage(page, lang)
      await sidebarItem(page, chat.id).filter({ hasText: text }).waitFor(LONG)
    }
  })

  it("sends the core's own failures with their catalogue code", async () => {
    const { page } = browser
    const { chat } = await rpc(page, 'chat.create', {})
    const res = await rpc(page, 'chat.editMessage', { chatId: chat.id, messageId: 'no-such-message', content: 'x' })
    assert.deepEqual(
      { success: res.success, error: res.error, errorKey: res.errorKey },
      { success: false, error: '指定的消息不存在', errorKey: 'errors.messageNotFound' },
    )
  })
})
