// The keyboard of a new user: Shift+Enter is a newline in both send modes, Escape stops a
// running answer, the model switcher works with arrows, typing and Enter, chat rows open their
// menu from a "⋯" button, Ctrl+K / Ctrl+, / Ctrl+B, the composer has focus after Ctrl+N, and keys
// typed right after a send are kept. The model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, goRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, screenshotBothThemes, setUpFakeProvider, sidebarItem } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-keys'
const MODEL = 'fake-key-model'
const SECOND_MODEL = 'fake-other-model'
const SLOW = 'Count slowly please'

const composer = (page) => page.locator('[data-testid="composer-input"]')
const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName)

describe('keyboard', () => {
  let cloud
  let server
  let browser
  let providerKey

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(SLOW, [{ content: Array.from({ length: 60 }, (_, i) => `n${i} `), delayMs: 200 }])
    cloud.scripts.set('first line\nsecond line', [{ content: ['Two lines received.'], delayMs: 10 }])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('Shift+Enter is a newline in both send modes; keys typed right after a send are kept', async () => {
    const { page } = browser
    await openApp(page, server)
    providerKey = await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    for (const withModifier of [true, false]) {
      await rpc(page, 'settings.set', { key: 'sendMessageWithModifier', value: withModifier })
      await composer(page).fill('')
      await composer(page).click()
      await page.keyboard.type('a')
      await page.keyboard.press('Shift+Enter')
      await page.keyboard.type('b')
      assert.equal(await composer(page).inputValue(), 'a\nb', `modifier mode ${withModifier}`)
    }
    await composer(page).fill('first line')
    await page.keyboard.press('Shift+Enter')
    await page.keyboard.type('second line')
    await page.keyboard.press('Enter')
    await page.keyboard.type('typed at once', { delay: 5 })
    await lastAssistant(page).filter({ hasText: 'Two lines received.' }).waitFor(LONG)
    assert.match(await currentRoute(page), /^\/chat\//)
    assert.equal(await composer(page).inputValue(), 'typed at once')
    await composer(page).fill('')
  })

  it('Escape stops a running answer', async () => {
    const { page } = browser
    await composer(page).fill(SLOW)
    await page.keyboard.press('Enter')
    await lastAssistant(page).filter({ hasText: 'n2' }).waitFor(LONG)
    await page.locator('[data-testid="stop-button"]').waitFor(LONG)
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    const stream = cloud.streams.filter((s) => s.prompt === SLOW).at(-1)
    assert.ok(stream.sent < 60, 'the answer ran to its end')
  })

  it('the model switcher takes arrows, typing and Enter, with a visible highlight', async () => {
    const { page } = browser
    await rpc(page, 'providers.addModel', { key: providerKey, model: SECOND_MODEL })
    await page.locator('[data-testid="model-switch"]').click()
    const filter = page.locator('[data-testid="model-filter"]')
    await filter.waitFor()
    assert.equal(await focusedTestId(page), 'model-filter')
    await page.keyboard.press('ArrowDown')
    const active = page.locator('.model-popup .model.active')
    assert.equal(await active.count(), 1)
    const background = await active.evaluate((el) => getComputedStyle(el).boxShadow)
    assert.notEqual(background, 'none', 'the highlight is not visible')
    await screenshotBothThemes(page, 'keyboard-model-switcher', { screenshot })
    await page.keyboard.type('other')
    assert.equal(await page.locator('.model-popup .model').count(), 1)
    await page.keyboard.press('Enter')
    await page.locator('[data-testid="model-switch"]').filter({ hasText: SECOND_MODEL }).waitFor(LONG)
  })

  it('chat rows have a "⋯" button that opens their menu', async () => {
    const { page } = browser
    const id = (await currentRoute(page)).replace('/chat/', '')
    const row = sidebarItem(page, id)
    await row.hover()
    const more = row.locator('xpath=..').locator('[data-testid="chat-item-more"]')
    assert.equal(await more.evaluate((el) => getComputedStyle(el).opacity), '1')
    await more.click()
    await page.locator('.zv-menu [data-action="rename"]').waitFor()
    await screenshot(page, 'keyboard-row-menu')
    await page.keyboard.press('Escape')
    await page.locator('.zv-menu [data-action="rename"]').waitFor({ state: 'detached' })
  })

  it('Ctrl+K, Ctrl+, and Ctrl+B; Ctrl+N leaves the keyboard in the composer', async () => {
    const { page } = browser
    await page.locator('[data-testid="msg-viewport"]').click({ position: { x: 5, y: 5 } })
    await page.keyboard.press('Control+k')
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'chat-search')
    await page.keyboard.press('Control+b')
    await page.waitForFunction(() => !document.querySelector('[data-testid="chat-sidebar"]') || document.querySelector('[data-testid="chat-sidebar"]').getBoundingClientRect().width < 20)
    await page.keyboard.press('Control+b')
    await page.locator('[data-testid="chat-sidebar"]').waitFor()
    await page.keyboard.press('Control+Comma')
    await page.waitForFunction(() => location.hash.startsWith('#/setting'))
    await goRoute(page, '/setting/ui')
    for (const id of ['search', 'settings', 'sidebar', 'stop', 'newline']) await page.locator(`[data-testid="key-${id}"]`).waitFor()
    await screenshotBothThemes(page, 'keyboard-settings-list', { screenshot })
    await page.keyboard.press('Control+n')
    await page.waitForFunction(() => location.hash === '#/' || location.hash === '')
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'composer-input', null, LONG)
  })
})
