// Layout a new user meets: at 800x600 with the side panel open the composer and its buttons
// stay usable, toasts stay clear of the send button and the model switcher, task-list boxes sit
// on their text's line, the side panel shows the values a request really uses, and About shows
// the version. Screens are kept in both themes. The model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { goRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, screenshotBothThemes, setUpFakeProvider } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-layout'
const MODEL = 'fake-layout-model'
const PROMPT = 'Give me a task list'
const ANSWER = ['Here you go:\n\n', '- [x] buy milk\n', '- [ ] write the report\n']

/** The element at the centre of `selector` is that element (or inside it): nothing covers it. */
function uncovered(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel)
    if (!el) return `${sel}: missing`
    const r = el.getBoundingClientRect()
    if (r.width < 8 || r.height < 8) return `${sel}: ${r.width}x${r.height}`
    if (r.right > innerWidth || r.bottom > innerHeight || r.left < 0) return `${sel}: outside the window ${JSON.stringify(r)}`
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    return el.contains(hit) ? 'ok' : `${sel}: covered by ${hit?.outerHTML.slice(0, 80)}`
  }, selector)
}

describe('layout', () => {
  let cloud
  let server
  let browser

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(PROMPT, [{ content: ANSWER, delayMs: 10 }])
    server = await startServer()
    browser = await launchBrowser({ viewport: { width: 800, height: 600 } })
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('keeps the composer usable at 800x600 with the side panel open, task boxes on their line', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await page.locator('[data-testid="composer-input"]').fill(PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await lastAssistant(page).filter({ hasText: 'write the report' }).waitFor(LONG)

    // Each box shares its line with its text.
    const boxes = await page.locator('.msg-item[data-role="assistant"] li.task-item').evaluateAll((items) =>
      items.map((li) => {
        const box = li.querySelector('input[type="checkbox"]').getBoundingClientRect()
        const range = document.createRange()
        range.selectNodeContents(li)
        const text = [...range.getClientRects()].find((r) => r.left > box.right - 1)
        return { box: Math.round(box.top + box.height / 2), text: text ? Math.round(text.top + text.height / 2) : null }
      }),
    )
    assert.equal(boxes.length, 2)
    for (const b of boxes) assert.ok(b.text !== null && Math.abs(b.box - b.text) <= 6, JSON.stringify(boxes))

    await page.locator('[data-testid="toggle-side-panel"]').click()
    await page.locator('[data-testid="config-temperature"]').waitFor(LONG)
    // Unset values show what a request uses.
    assert.equal(await page.locator('[data-testid="config-temperature"]').getAttribute('placeholder'), '0.7')
    assert.equal(await page.locator('[data-testid="config-max-tokens"]').getAttribute('placeholder'), '4000')
    await page.waitForTimeout(400) // the panel slides in
    await screenshotBothThemes(page, 'layout-800x600-side-panel', { screenshot })
    for (const sel of ['[data-testid="composer-input"]', '[data-testid="send-button"]', '[data-testid="model-switch"]'])
      assert.equal(await uncovered(page, sel), 'ok')

    // A toast keeps clear of the send button and the model switcher.
    await page.locator('[data-testid="composer-input"]').fill('')
    await rpc(page, 'selection.set', { provider: '', model: '' })
    await goRoute(page, '/')
    await page.locator('[data-testid="composer-input"]').fill('no model now')
    await page.locator('[data-testid="send-button"]').click()
    await page.locator('[data-sonner-toast]').first().waitFor(LONG)
    for (const sel of ['[data-testid="send-button"]', '[data-testid="model-switch"]'])
      assert.equal(await uncovered(page, sel), 'ok')
    await screenshot(page, 'layout-800x600-toast')
  })

  it('shows the version on the About page', async () => {
    const { page } = browser
    await goRoute(page, '/setting/about')
    const info = await rpc(page, 'app.info', {})
    await page.locator('[data-testid="about-version"]').filter({ hasText: info.version }).waitFor(LONG)
    await screenshotBothThemes(page, 'about-version', { screenshot })
  })
})
