// Helpers of the chat tests: bridge calls that must succeed, polling, and a provider set up to
// point at the fake model service.
import assert from 'node:assert/strict'
import { bridgeCall, completeOnboarding } from './harness.mjs'
import { unusedPort } from './fake-cloud.mjs'

export const LONG = { timeout: 20000 }

export async function rpc(page, method, params) {
  const frame = await bridgeCall(page, method, params)
  if (frame.error) throw new Error(`${method}: ${frame.error.message}`)
  return frame.result
}

export async function waitUntil(check, message, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    if (await check()) return
    if (Date.now() > deadline) throw new Error(message)
    await new Promise((r) => setTimeout(r, 50))
  }
}

export const sidebarItem = (page, id) => page.locator(`[data-testid="chat-sidebar"] .chat-item[data-chat-id="${id}"]`)
export const lastAssistant = (page) => page.locator('.msg-item[data-role="assistant"]').last()

/**
 * On a fresh data directory: English texts, onboarding done, Ollama pointed at a closed port,
 * and an OpenAI-compatible provider at the fake service, active and selected with its one model.
 * Ends on the new-chat screen. Returns the provider key.
 */
export async function setUpFakeProvider(page, cloud, { name = 'Fake Cloud', apiKey, model }) {
  await rpc(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
  await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
  await completeOnboarding(page)
  await page.reload({ waitUntil: 'load' })
  await page.waitForSelector('[data-screen="new-chat"]')
  assert.equal(await page.locator('[data-testid="onboarding-dialog"]').count(), 0)

  const added = await rpc(page, 'providers.add', { name, providerType: 'openai', baseUrl: `${cloud.url}/v1`, apiKey })
  assert.equal(added.success, true, added.error)
  const withModel = await rpc(page, 'providers.addModel', { key: added.key, model })
  assert.deepEqual(withModel.models, [model])
  const active = await rpc(page, 'providers.setActive', { key: added.key, active: true })
  assert.equal(active.success, true)
  const chosen = await rpc(page, 'selection.set', { provider: added.key, model })
  assert.equal(chosen.currentProvider, added.key)
  assert.equal(chosen.currentModel, model)
  await page.locator('[data-testid="model-switch"]').filter({ hasText: model }).waitFor(LONG)
  return added.key
}

/** Screenshots of the current screen in the light and the dark theme: `<name>-light/dark.png`. */
export async function screenshotBothThemes(page, name, { screenshot }) {
  for (const theme of ['light', 'dark']) {
    await rpc(page, 'settings.set', { key: 'theme', value: theme })
    await page.waitForFunction((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme)
    await screenshot(page, `${name}-${theme}`)
  }
}

/** A 2x2 red PNG. */
export const RED_DOT_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==',
  'base64',
)
