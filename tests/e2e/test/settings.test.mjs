// Settings end to end: onboarding with and without a local Ollama server, the provider and
// model screens against a fake OpenAI-compatible service, the model switcher and summary
// selector following a provider switched off, the language switch, and screenshots of every
// settings tab in both themes. Both model services are fake servers on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { json, listen, readBody, unusedPort } from '../lib/fake-cloud.mjs'
import { bridgeCall, currentRoute, goRoute, launchBrowser, openApp, screenshot, startServer, waitForMount } from '../lib/harness.mjs'

const OLLAMA_MODELS = ['llama3.2:3b', 'qwen2.5:0.5b']
const OLLAMA_ANSWER = 'Hello from the fake Ollama server.'
const GOOD_KEY = 'sk-e2e-good-key'
const CLOUD_MODELS = ['fake-gpt-large', 'fake-gpt-mini', 'fake-o1', ' whisper-1 ']

/** A local Ollama: two installed models, the tag list, the OpenAI-style list and chat. */
function fakeOllama() {
  return listen(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    if (req.method === 'GET' && url.pathname === '/api/tags')
      return json(res, 200, { models: OLLAMA_MODELS.map((name) => ({ name, model: name, size: 1000, digest: 'd' })) })
    if (req.method === 'GET' && url.pathname === '/v1/models')
      return json(res, 200, { object: 'list', data: OLLAMA_MODELS.map((id) => ({ id, object: 'model', owned_by: 'library' })) })
    if (req.method === 'POST' && url.pathname === '/api/chat') {
      const body = await readBody(req)
      const created_at = new Date().toISOString()
      const done = { model: body.model, created_at, message: { role: 'assistant', content: '' }, done: true, done_reason: 'stop', prompt_eval_count: 5, eval_count: 7 }
      if (body.stream === false) return json(res, 200, { ...done, message: { role: 'assistant', content: 'Greeting' } })
      res.writeHead(200, { 'content-type': 'application/x-ndjson' })
      for (const piece of ['Hello from ', 'the fake ', 'Ollama server.'])
        res.write(JSON.stringify({ model: body.model, created_at, message: { role: 'assistant', content: piece }, done: false }) + '\n')
      res.end(JSON.stringify(done) + '\n')
      return
    }
    json(res, 404, { error: 'not found' })
  })
}

/** An OpenAI-compatible service that knows one key and answers 401 to any other. */
function fakeCloud() {
  return listen(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    const authorised = req.headers.authorization === `Bearer ${GOOD_KEY}`
    const unauthorised = () =>
      json(res, 401, { error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } })
    if (req.method === 'GET' && url.pathname === '/v1/models') {
      if (!authorised) return unauthorised()
      return json(res, 200, { object: 'list', data: CLOUD_MODELS.map((id) => ({ id, object: 'model', owned_by: 'fake' })) })
    }
    if (req.method === 'POST' && url.pathname === '/v1/chat/completions') {
      const body = await readBody(req)
      if (!authorised) return unauthorised()
      const base = { id: 'chatcmpl-e2e', created: Math.floor(Date.now() / 1000), model: body.model }
      if (!body.stream)
        return json(res, 200, {
          ...base,
          object: 'chat.completion',
          choices: [{ index: 0, message: { role: 'assistant', content: 'OK' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 9, completion_tokens: 1, total_tokens: 10 },
        })
      res.writeHead(200, { 'content-type': 'text/event-stream' })
      const chunk = (delta, finish = null) => ({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })
      res.write(`data: ${JSON.stringify(chunk({ role: 'assistant', content: 'OK' }))}\n\n`)
      res.write(`data: ${JSON.stringify(chunk({}, 'stop'))}\n\n`)
      res.end('data: [DONE]\n\n')
      return
    }
    json(res, 404, { error: { message: 'not found' } })
  })
}

async function rpc(page, method, params) {
  const frame = await bridgeCall(page, method, params)
  if (frame.error) throw new Error(`${method}: ${frame.error.message}`)
  return frame.result
}

/** Fresh start in a chosen language with the Ollama preset pointing at `ollamaUrl`. */
async function firstStart(page, server, { locale, ollamaUrl }) {
  await openApp(page, server)
  await rpc(page, 'kv.set', { key: 'zentrova-locale', value: locale })
  await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: ollamaUrl } })
  await page.reload({ waitUntil: 'load' })
  await waitForMount(page)
  await page.waitForSelector('[data-testid="onboarding-dialog"][data-step="welcome"]')
}

const toast = (page, text) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor({ timeout: 15000 })

describe('settings: onboarding with a local Ollama server', () => {
  let ollama
  let server
  let browser

  before(async () => {
    ollama = await fakeOllama()
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await ollama?.close()
  })

  it('Next finds the server, configures it, and the new-chat screen sends to its first model', async () => {
    const { page, consoleLines } = browser
    await firstStart(page, server, { locale: 'en-US', ollamaUrl: ollama.url })
    const dialog = page.locator('[data-testid="onboarding-dialog"]')
    assert.match(await dialog.textContent(), /Welcome to Zentrova/)
    await screenshot(page, 'settings-onboarding-welcome')

    await page.locator('[data-testid="onboarding-primary"]').click()
    await page.waitForSelector('[data-testid="onboarding-dialog"][data-step="model-config"]')
    assert.match(await dialog.textContent(), /Ollama Service Connected/)
    assert.equal(await page.locator('[data-testid="onboarding-secondary"]').count(), 0)
    await screenshot(page, 'settings-onboarding-ollama')

    await page.locator('[data-testid="onboarding-primary"]').click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await currentRoute(page), '/')

    const { settings } = await rpc(page, 'settings.get')
    assert.equal(settings.currentModel, OLLAMA_MODELS[0])
    assert.equal(settings.currentProvider, 'ollama')
    const { providers } = await rpc(page, 'providers.list')
    const preset = providers.find((p) => p.key === 'ollama')
    assert.equal(preset.isActive, true)
    assert.deepEqual(preset.selectedModels, OLLAMA_MODELS)

    await page.locator('[data-testid="model-switch"]').filter({ hasText: OLLAMA_MODELS[0] }).waitFor()
    await page.locator('[data-testid="composer-input"]').fill('Hi there')
    await page.locator('[data-testid="send-button"]').click()
    await page.getByText(OLLAMA_ANSWER).first().waitFor({ timeout: 20000 })

    // Nothing comes back after completion.
    await page.reload({ waitUntil: 'load' })
    await waitForMount(page)
    await page.waitForTimeout(500)
    assert.equal(await page.locator('[data-testid="onboarding-dialog"]').count(), 0)

    // The endpoint line names where that answer came from: Ollama's own chat path.
    await goRoute(page, '/setting/api')
    await page.locator('[data-testid="provider-entry"][data-provider="ollama"]').click()
    await page.locator('[data-testid="chat-endpoint"]').filter({ hasText: `${ollama.url.replace(/\/$/, '')}/api/chat` }).waitFor()
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})

describe('settings: providers and models without a local server', () => {
  let cloud
  let server
  let browser
  let providerKey = ''

  before(async () => {
    cloud = await fakeCloud()
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('Complete opens the provider settings with the add-provider dialog', async () => {
    const { page } = browser
    await firstStart(page, server, { locale: 'zh-CN', ollamaUrl: await unusedPort() })
    await page.locator('[data-testid="onboarding-primary"]').click()
    await page.waitForSelector('[data-testid="onboarding-dialog"][data-step="model-config"]')
    assert.match(await page.locator('[data-testid="onboarding-dialog"]').textContent(), /配置 AI 模型/)
    await page.locator('[data-testid="onboarding-primary"]').click()
    await page.waitForSelector('[data-testid="add-provider-dialog"]')
    await page.waitForFunction(() => location.hash === '#/setting/api')
    assert.equal(await currentRoute(page), '/setting/api')
  })

  it('adds a provider, fetches and adds models, tests one, renames one', async () => {
    const { page } = browser
    await page.locator('[data-testid="provider-name"]').fill('Fake Cloud')
    await page.locator('[data-testid="provider-create"]').click()
    await page.locator('[data-testid="add-provider-dialog"]').waitFor({ state: 'detached' })
    const panel = page.locator('[data-testid="provider-panel"]')
    await panel.filter({ hasText: 'Fake Cloud' }).waitFor()
    providerKey = await panel.getAttribute('data-provider')
    assert.match(providerKey, /^custom_Fake_Cloud_/)

    await page.locator('[data-testid="base-url"]').fill(`${cloud.url}/v1`)
    await page.locator('[data-testid="api-key"]').fill(GOOD_KEY)
    assert.equal(await page.locator('[data-testid="api-key"]').getAttribute('type'), 'password')
    await page.locator('[data-testid="chat-endpoint"]').filter({ hasText: `${cloud.url}/v1/chat/completions` }).waitFor()

    const fetchAll = page.locator('[data-testid="fetch-all-models"]')
    await page.waitForFunction(() => {
      const button = document.querySelector('[data-testid="fetch-all-models"]')
      return button !== null && !button.disabled
    })
    await fetchAll.click()
    const dialog = page.locator('[data-testid="all-models-dialog"]')
    await dialog.locator('[data-model="fake-o1"]').waitFor()
    const offered = await dialog.locator('li[data-model]').evaluateAll((els) => els.map((e) => e.dataset.model))
    assert.deepEqual(offered, ['fake-gpt-large', 'fake-gpt-mini', 'fake-o1'])
    await screenshot(page, 'settings-all-models-dialog')
    for (const m of ['fake-gpt-large', 'fake-gpt-mini']) {
      await dialog.locator(`[data-model="${m}"] [data-action="add"]`).click()
      await dialog.locator(`[data-model="${m}"]`).filter({ hasText: /Added|已添加/ }).waitFor()
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    const rows = () => page.locator('[data-testid="model-list"] li').evaluateAll((els) => els.map((e) => e.dataset.model))
    assert.deepEqual(await rows(), ['fake-gpt-large', 'fake-gpt-mini'])

    await page.locator('[data-model="fake-gpt-mini"] [data-action="test"]').click()
    await toast(page, '模型 fake-gpt-mini 测试成功 ✅')

    await page.locator('[data-testid="api-key"]').fill('sk-e2e-wrong-key')
    await page.waitForTimeout(300)
    await page.locator('[data-model="fake-gpt-mini"] [data-action="test"]').click()
    await toast(page, '模型 fake-gpt-mini 测试失败 ❌ - API Key 无效')
    await page.locator('[data-testid="api-key"]').fill(GOOD_KEY)

    await page.locator('[data-model="fake-gpt-mini"] [data-action="rename"]').click()
    await page.locator('[data-testid="rename-model-input"]').fill('fake-gpt-mini-2')
    await page.keyboard.press('Enter')
    await page.locator('[data-testid="rename-model-dialog"]').waitFor({ state: 'detached' })
    await page.locator('[data-testid="model-list"] li[data-model="fake-gpt-mini-2"]').waitFor()
    assert.deepEqual(await rows(), ['fake-gpt-large', 'fake-gpt-mini-2'])
    await screenshot(page, 'settings-provider-configured')

    // The key never reaches a log line or a toast.
    assert.ok(!server.output().includes(GOOD_KEY), 'the API key appeared in the program output')
    assert.ok(!browser.consoleLines.some((l) => l.includes(GOOD_KEY)), 'the API key appeared in the page console')
    assert.equal(await page.locator('[data-sonner-toast]', { hasText: GOOD_KEY }).count(), 0)
  })

  it('switching the provider off takes its models out of the model switcher and the summary selector', async () => {
    const { page } = browser
    await goRoute(page, '/setting/model')
    await page.locator('[data-testid="enable-summary-model"]').click()
    const summary = page.locator('[data-testid="summary-model-select"]')
    await summary.waitFor()
    await summary.selectOption(`${providerKey}/fake-gpt-large`)
    await page.waitForFunction(
      (k) => document.querySelector('[data-testid="summary-model-select"]')?.value === `${k}/fake-gpt-large`,
      providerKey,
    )
    let { settings } = await rpc(page, 'settings.get')
    assert.equal(settings.summaryProvider, providerKey)
    assert.equal(settings.summaryModel, 'fake-gpt-large')

    await goRoute(page, '/')
    await page.locator('[data-testid="model-switch"]').click()
    await page.locator(`section.group[data-provider="${providerKey}"]`).waitFor()
    await page.keyboard.press('Escape')

    await goRoute(page, '/setting/api')
    await page.locator(`[data-testid="provider-entry"][data-provider="${providerKey}"]`).click()
    await page.locator('[data-testid="provider-active"]').click()
    await page.locator(`[data-testid="provider-entry"][data-provider="${providerKey}"] .dot.off`).waitFor()

    await goRoute(page, '/setting/model')
    await summary.waitFor()
    const options = await summary.locator('option').evaluateAll((els) => els.map((e) => e.value).filter(Boolean))
    assert.deepEqual(options, [])
    assert.equal(await summary.isDisabled(), true)

    await goRoute(page, '/')
    await page.locator('[data-testid="model-switch"]').click()
    await page.waitForTimeout(300)
    assert.equal(await page.locator(`section.group[data-provider="${providerKey}"]`).count(), 0)
    await page.keyboard.press('Escape')
    ;({ settings } = await rpc(page, 'settings.get'))
    assert.ok(settings.summaryProvider === providerKey || settings.summaryProvider === '')
  })

  it('switches the language to English and back', async () => {
    const { page } = browser
    await goRoute(page, '/setting/ui')
    const title = page.locator('[data-testid="ui-settings"] h1')
    await title.filter({ hasText: '界面设置' }).waitFor()
    await page.locator('[data-testid="language-select"]').selectOption('en-US')
    await title.filter({ hasText: 'Interface Settings' }).waitFor()
    assert.match(await page.locator('[data-testid="setting-sidebar"]').textContent(), /Model Settings/)
    await page.locator('[data-testid="language-select"]').selectOption('zh-CN')
    await title.filter({ hasText: '界面设置' }).waitFor()
  })

  it('screenshots every settings tab in both themes', async () => {
    const { page, consoleLines } = browser
    for (const theme of ['light', 'dark']) {
      await rpc(page, 'settings.set', { key: 'theme', value: theme })
      await page.waitForFunction((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme)
      for (const tab of ['api', 'model', 'mcp', 'ui', 'data', 'guide', 'about']) {
        await goRoute(page, `/setting/${tab}`)
        await page.waitForSelector(`[data-screen="setting"][data-tab="${tab}"]`)
        await page.waitForTimeout(400)
        await screenshot(page, `settings-${tab}-${theme}`)
      }
    }
    await page.setViewportSize({ width: 820, height: 800 })
    await goRoute(page, '/setting/api')
    await page.waitForTimeout(400)
    await screenshot(page, 'settings-api-compact')
    await page.setViewportSize({ width: 1200, height: 800 })
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})
