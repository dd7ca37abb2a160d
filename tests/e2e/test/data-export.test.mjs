// The data tab in a browser against `zentrova serve`: the chat history as Markdown and the
// provider configuration come down as files, the API key only while the switch is on.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { after, before, describe, it } from 'node:test'
import { bridgeCall, completeOnboarding, goRoute, launchBrowser, openApp, screenshot, startServer, waitForMount } from '../lib/harness.mjs'

describe('data export', () => {
  let server
  let browser

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
  })

  async function download(page, testId) {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(`[data-testid="${testId}"]`)])
    return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') }
  }

  it('downloads the history as Markdown and the providers with and without their keys', async () => {
    const { page } = browser
    await openApp(page, server)
    await waitForMount(page)
    await completeOnboarding(page)
    await bridgeCall(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
    await bridgeCall(page, 'chat.create', { title: 'Export me' })
    const added = await bridgeCall(page, 'providers.add', { name: 'Mine', providerType: 'openai', baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-e2e-export' })
    assert.ok(added.result?.success, JSON.stringify(added))

    await goRoute(page, '/setting/data')
    await page.waitForSelector('[data-testid="data-settings"]')
    await screenshot(page, 'data-export')

    const history = await download(page, 'export-chat-history')
    assert.match(history.name, /^会话历史记录_\d{4}-\d{2}-\d{2}\.md$/)
    assert.match(history.text, /^# 会话历史记录导出\n/)
    assert.match(history.text, /\*\*会话数量:\*\* 1\n/)
    assert.match(history.text, /## 会话 1: Export me\n/)

    const withKeys = JSON.parse((await download(page, 'export-model-config')).text)
    assert.equal(withKeys.providers.find((p) => p.displayName === 'Mine').apiKey, 'sk-e2e-export')
    await page.click('[data-testid="export-include-keys"]')
    const withoutKeys = await download(page, 'export-model-config')
    assert.ok(!withoutKeys.text.includes('sk-e2e-export'))
    assert.equal(JSON.parse(withoutKeys.text).meta.type, 'model-config')
  })
})
