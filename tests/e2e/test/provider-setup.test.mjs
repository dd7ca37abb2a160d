// Setting up providers: a local server that asks for no key lists its models through Fetch, a
// failed Fetch is said once (in its dialog, no toast on top), and the Ollama entry says whether
// its server answers, not only that it is switched on. Both languages. The model services are
// fake servers on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { completeOnboarding, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, rpc, screenshotBothThemes } from '../lib/chat-helpers.mjs'
import { fakeCloud, listen, unusedPort } from '../lib/fake-cloud.mjs'

const TEXTS = {
  'en-US': { fetchFailed: 'The model list could not be fetched', silent: 'Switched on, but the server does not answer', answers: 'Server answers' },
  'zh-CN': { fetchFailed: '无法获取模型列表', silent: '已启用，但服务未响应', answers: '服务已响应' },
}

describe('provider setup', () => {
  let local
  let ollama
  let server
  let browser

  before(async () => {
    local = await fakeCloud({ apiKey: null, model: 'local-llama' })
    // Enough of Ollama's API for a connection check.
    ollama = await listen((req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify(req.url.startsWith('/api/tags') ? { models: [{ name: 'qwen3:4b', model: 'qwen3:4b' }] } : {}))
    })
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await local?.close()
    await ollama?.close()
  })

  for (const lang of ['en-US', 'zh-CN']) {
    it(`${lang}: Fetch without a key, one message for a failure, the Ollama server's state`, async () => {
      const { page } = browser
      if (!page.url().startsWith(server.origin)) {
        await openApp(page, server)
        await completeOnboarding(page)
      }
      await rpc(page, 'kv.set', { key: 'zentrova-locale', value: lang })
      await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort(), isActive: true } })
      const added = await rpc(page, 'providers.add', { name: `Local ${lang}`, providerType: 'openai', baseUrl: `${local.url}/v1`, apiKey: '' })
      const broken = await rpc(page, 'providers.add', { name: `Broken ${lang}`, providerType: 'openai', baseUrl: `${await unusedPort()}/v1`, apiKey: '' })
      await page.evaluate(() => (location.hash = '#/setting/api'))
      await page.reload({ waitUntil: 'load' })

      // Ollama is switched on but nothing answers at its address.
      const ollamaStatus = page.locator('[data-testid="ollama-entry-status"]')
      await ollamaStatus.filter({ hasText: TEXTS[lang].silent }).waitFor(LONG)
      await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: ollama.url } })
      await ollamaStatus.filter({ hasText: TEXTS[lang].answers }).waitFor(LONG)

      // No key needed for the local server's list.
      await page.locator(`[data-testid="provider-entry"][data-provider="${added.key}"]`).click()
      await page.locator('[data-testid="fetch-all-models"]:not([disabled])').click()
      const dialog = page.locator('[data-testid="all-models-dialog"]')
      await dialog.locator('[data-model="local-llama"]').waitFor(LONG)
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })

      // A failure: one message, in the dialog.
      await page.locator(`[data-testid="provider-entry"][data-provider="${broken.key}"]`).click()
      await page.locator('[data-testid="fetch-all-models"]:not([disabled])').click()
      await dialog.locator('[data-testid="all-models-error"]').filter({ hasText: TEXTS[lang].fetchFailed }).waitFor(LONG)
      await page.waitForTimeout(500)
      const extra = page.locator('[data-sonner-toast][data-type="error"], [data-sonner-toast][data-type="warning"]')
      assert.equal(await extra.count(), 0, 'a toast came on top of the dialog')
      if (lang === 'en-US') await screenshotBothThemes(page, 'provider-fetch-failed', { screenshot })
      else await screenshot(page, `provider-fetch-failed-${lang}`)
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
      await screenshot(page, `provider-list-ollama-${lang}`)
    })
  }
})
