// The first send of a new user: without a model the composer says so in the interface's
// language and offers the model settings; once a provider with a model is added (nothing chosen
// by hand), that model is the current one and the first send is answered. The model service is
// a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { completeOnboarding, currentRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, screenshotBothThemes } from '../lib/chat-helpers.mjs'
import { fakeCloud, unusedPort } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-first-send'
const MODEL = 'fake-first-model'
const PROMPT = 'Hello there'
const ANSWER = ['Hello, ', 'new user.']

const NO_MODEL = {
  'en-US': { text: 'No model is chosen yet. Add a provider and a model in the settings first.', button: 'Model settings' },
  'zh-CN': { text: '请先前往设置页面配置 AI 模型和服务商。', button: '前往设置' },
}

describe('first send: no model, then a provider added', () => {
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

  for (const lang of ['zh-CN', 'en-US']) {
    it(`without a model, a send says so in ${lang} and offers the model settings`, async () => {
      const { page } = browser
      if (!page.url().startsWith(server.origin)) {
        await openApp(page, server)
        await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
        await completeOnboarding(page)
      }
      await rpc(page, 'kv.set', { key: 'zentrova-locale', value: lang })
      await page.evaluate(() => (location.hash = '#/'))
      await page.reload({ waitUntil: 'load' })
      await page.waitForSelector('[data-screen="new-chat"]', LONG)

      await page.locator('[data-testid="composer-input"]').fill(PROMPT)
      await page.locator('[data-testid="send-button"]').click()
      const toast = page.locator('[data-sonner-toast]').filter({ hasText: NO_MODEL[lang].text })
      await toast.waitFor(LONG)
      await screenshotBothThemes(page, `first-send-no-model-${lang}`, { screenshot })
      await toast.getByRole('button', { name: NO_MODEL[lang].button }).click()
      await page.waitForFunction(() => location.hash === '#/setting/api', null, LONG)
      await page.goBack()
      await page.waitForSelector('[data-screen="new-chat"]', LONG)
      assert.equal(await page.locator('[data-testid="composer-input"]').inputValue(), PROMPT, 'the typed text was lost')
    })
  }

  it('after adding a provider and a model, the first send is answered', async () => {
    const { page } = browser
    const added = await rpc(page, 'providers.add', { name: 'Fake Cloud', providerType: 'openai', baseUrl: `${cloud.url}/v1`, apiKey: API_KEY })
    assert.equal(added.success, true, added.error)
    await rpc(page, 'providers.addModel', { key: added.key, model: MODEL })
    const selection = await rpc(page, 'selection.get', {})
    assert.equal(selection.currentModel, MODEL)
    assert.equal(selection.currentProvider, added.key)
    await page.locator('[data-testid="model-switch"]').filter({ hasText: MODEL }).waitFor(LONG)

    await page.locator('[data-testid="send-button"]').click()
    await lastAssistant(page).filter({ hasText: ANSWER.join('') }).waitFor(LONG)
    assert.match(await currentRoute(page), /^\/chat\//)
  })
})
