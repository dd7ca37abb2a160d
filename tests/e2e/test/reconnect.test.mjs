// A browser tab whose server goes away says so, keeps what the user typed, reconnects by
// itself when the server is back, and says that too; the tab then works as before.
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { completeOnboarding, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, rpc } from '../lib/chat-helpers.mjs'
import { unusedPort } from '../lib/fake-cloud.mjs'

const TEXTS = {
  'en-US': {
    offline: 'Disconnected from Zentrova. Reconnecting…',
    back: 'Connected again.',
    refused: 'Open the address the server printed.',
  },
  'zh-CN': { offline: '连接已断开，正在重新连接…', back: '已重新连接。', refused: '请打开服务器打印的地址。' },
}
const TOKEN = 'e2e-reconnect-token-0123456789abcdef'

describe('reconnect: the server goes away and comes back', () => {
  let dataDir
  let server
  let browser

  before(async () => {
    dataDir = await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-reconnect-'))
    server = await startServer({ dataDir, token: TOKEN })
    browser = await launchBrowser()
    const { page } = browser
    await openApp(page, server)
    await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
    await completeOnboarding(page)
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await rm(dataDir, { recursive: true, force: true })
  })

  // One language per theme, so the screenshots show the banner in both.
  for (const [lang, theme] of [['en-US', 'light'], ['zh-CN', 'dark']]) {
    it(`shows the state in ${lang}, keeps the typed text and works again once back`, async () => {
      const { page } = browser
      await rpc(page, 'kv.set', { key: 'zentrova-locale', value: lang })
      await rpc(page, 'settings.set', { key: 'theme', value: theme })
      await page.reload({ waitUntil: 'load' })
      await page.waitForSelector('[data-screen="new-chat"]', LONG)
      const banner = page.locator('[data-testid="connection-banner"]')
      assert.equal(await banner.count(), 0, 'a banner shows while connected')

      const port = new URL(server.origin).port
      await server.stop()
      await banner.filter({ hasText: TEXTS[lang].offline }).waitFor(LONG)
      const input = page.locator('[data-testid="composer-input"]')
      await input.fill('typed while the server was away')
      await screenshot(page, `reconnect-offline-${lang}-${theme}`)

      server = await startServer({ dataDir, token: TOKEN, port: Number(port) })
      await banner.filter({ hasText: TEXTS[lang].back }).waitFor({ timeout: 30000 })
      assert.equal(await input.inputValue(), 'typed while the server was away')
      await screenshot(page, `reconnect-back-${lang}-${theme}`)
      await banner.waitFor({ state: 'detached', timeout: 15000 })
      // The tab talks to the new server.
      const answer = await rpc(page, 'selection.get', {})
      assert.ok('currentModel' in answer)
      await input.fill('')
    })
  }

  // A server started with another token no longer accepts the tab's cookie: the tab says so
  // and points at the printed address instead of "Reconnecting" forever.
  for (const [lang, theme] of [['en-US', 'dark'], ['zh-CN', 'light']]) {
    it(`says in ${lang} when the restarted server refuses the tab, and works again once signed in`, async () => {
      const { page } = browser
      await rpc(page, 'kv.set', { key: 'zentrova-locale', value: lang })
      await rpc(page, 'settings.set', { key: 'theme', value: theme })
      await page.reload({ waitUntil: 'load' })
      await page.waitForSelector('[data-screen="new-chat"]', LONG)
      const banner = page.locator('[data-testid="connection-banner"]')
      const port = Number(new URL(server.origin).port)
      await server.stop()
      await banner.filter({ hasText: TEXTS[lang].offline }).waitFor(LONG)
      const other = `${TOKEN}-${lang}`
      server = await startServer({ dataDir, token: other, port })
      await banner.filter({ hasText: TEXTS[lang].refused }).waitFor({ timeout: 30000 })
      assert.equal(await banner.getAttribute('data-state'), 'refused')
      await screenshot(page, `reconnect-refused-${lang}-${theme}`)

      // Opening the printed address (with the new token) signs the browser in again; the old
      // tab reconnects by itself.
      const fresh = await page.context().newPage()
      await fresh.goto(server.url, { waitUntil: 'load' })
      await banner.filter({ hasText: TEXTS[lang].back }).waitFor({ timeout: 30000 })
      await fresh.close()
      const answer = await rpc(page, 'selection.get', {})
      assert.ok('currentModel' in answer)
    })
  }
})
