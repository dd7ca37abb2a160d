// The app loads, routes redirect, and the sidebar drag clamps and persists.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import {
  completeOnboarding,
  currentRoute,
  dragSidebarTo,
  goRoute,
  launchBrowser,
  openApp,
  openTab,
  screenshot,
  sidebarWidth,
  startServer,
  waitForMount,
} from '../lib/harness.mjs'

describe('app shell', () => {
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

  it('loads and shows the new-chat screen', async () => {
    const { page, consoleLines } = browser
    await openApp(page, server)
    await page.waitForSelector('[data-screen="new-chat"]')
    await completeOnboarding(page)
    assert.equal(await page.title(), 'Zentrova')
    assert.ok(await page.locator('[data-testid="chat-sidebar"]').isVisible())
    await screenshot(page, 'app-loaded')
    const problems = consoleLines.filter((l) => l.startsWith('pageerror') || l.includes('Content Security Policy'))
    assert.deepEqual(problems, [])
  })

  it('"/setting" lands on "/setting/api"', async () => {
    const { page } = browser
    await goRoute(page, '/setting')
    await page.waitForSelector('[data-screen="setting"][data-tab="api"]')
    assert.equal(await currentRoute(page), '/setting/api')
    assert.ok(await page.locator('[data-testid="setting-sidebar"]').isVisible())
    await screenshot(page, 'setting-api')
    await page.locator('[data-testid="setting-back"]').click()
    await page.waitForSelector('[data-screen="new-chat"]')
    assert.equal(await currentRoute(page), '/')
  })

  it('clamps the sidebar drag to 200 and 480 px and keeps the width after a reload', async () => {
    const { page } = browser
    await goRoute(page, '/')
    assert.equal(await sidebarWidth(page), 288)
    await dragSidebarTo(page, 50)
    assert.equal(await sidebarWidth(page), 200)
    await dragSidebarTo(page, 900)
    assert.equal(await sidebarWidth(page), 480)
    await dragSidebarTo(page, 321)
    assert.equal(await sidebarWidth(page), 321)
    await screenshot(page, 'sidebar-dragged')
    // Give the write a moment to reach the core before the page goes away.
    await page.waitForTimeout(300)
    await page.reload({ waitUntil: 'load' })
    await waitForMount(page)
    assert.equal(await sidebarWidth(page), 321)
  })

  // The dev server's fake core lives in each page, so only the real program shares state.
  it('a second tab follows the sidebar width live', { skip: process.env.ZENTROVA_E2E_URL ? 'needs the real core' : false }, async () => {
    const { page } = browser
    const other = await openTab(browser, server)
    try {
      assert.equal(await sidebarWidth(other), 321)
      await dragSidebarTo(page, 400)
      await other.waitForFunction(
        () => Math.round(document.querySelector('[data-testid="chat-sidebar"]').getBoundingClientRect().width) === 400,
        null,
        { timeout: 5000 },
      )
    } finally {
      await other.close()
    }
  })
})
