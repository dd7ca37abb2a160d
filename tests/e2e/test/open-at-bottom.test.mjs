// A conversation opened by its address, or after a reload, opens at its end like one chosen in
// the sidebar: the last answer fully above the composer and no "jump to bottom" button. The
// answers hold Markdown (code, lists) whose layout settles after the first render. A question
// sent below them stays at the top of the view while its answer streams, also when the answer's
// reasoning folds away as its text starts. The model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, screenshot, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, setUpFakeProvider } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-bottom'
const MODEL = 'fake-bottom-model'
const answer = (n) => [
  `Answer ${n} begins.\n\n`,
  ...Array.from({ length: 8 }, (_, i) => `- point ${i} of answer ${n}, with enough words to wrap a little on narrow windows\n`),
  '\n```js\n' + Array.from({ length: 12 }, (_, i) => `const value${i} = ${i} * 2 // line ${i}`).join('\n') + '\n```\n\n',
  `End of answer ${n}.`,
]

async function viewState(page) {
  return page.evaluate(() => {
    const view = document.querySelector('[data-testid="msg-viewport"]')
    const last = [...document.querySelectorAll('.msg-item[data-role="assistant"]')].at(-1)
    const composer = document.querySelector('[data-testid="composer"]')
    return {
      gap: Math.round(view.scrollHeight - view.scrollTop - view.clientHeight),
      lastBottom: Math.round(last.getBoundingClientRect().bottom),
      composerTop: Math.round(composer.getBoundingClientRect().top),
      jump: !!document.querySelector('[data-testid="jump-to-bottom"]'),
    }
  })
}

describe('a conversation opens at its end', () => {
  let cloud
  let server
  let browser
  let chatId = ''

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set('First question', [{ content: answer(1), delayMs: 5 }])
    cloud.scripts.set('Second question', [{ content: answer(2), delayMs: 5 }])
    // Reasoning taller than the open block's room, then an answer taller than the view.
    cloud.scripts.set('Third question', [
      {
        reasoning: Array.from({ length: 30 }, (_, i) => `Reasoning line ${i}, weighing one thing against another.\n`),
        content: answer(3).concat(answer(4)),
        delayMs: 40,
      },
    ])
    server = await startServer()
    browser = await launchBrowser({ viewport: { width: 1000, height: 700 } })
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('has two answered turns', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    for (const [prompt, n] of [['First question', 1], ['Second question', 2]]) {
      await page.locator('[data-testid="composer-input"]').fill(prompt)
      await page.locator('[data-testid="send-button"]').click()
      await lastAssistant(page).filter({ hasText: `End of answer ${n}.` }).waitFor(LONG)
      await page.locator('[data-testid="send-button"]').waitFor(LONG)
    }
    chatId = (await currentRoute(page)).replace('/chat/', '')
  })

  for (const how of ['reload', 'address']) {
    it(`opens at the bottom after a ${how}`, async () => {
      const { page } = browser
      if (how === 'reload') await page.reload({ waitUntil: 'load' })
      else {
        await page.goto('about:blank')
        await page.goto(`${server.origin}/#/chat/${chatId}`, { waitUntil: 'load' })
      }
      await lastAssistant(page).filter({ hasText: 'End of answer 2.' }).waitFor(LONG)
      await page.locator('.msg-item[data-role="assistant"] pre').last().waitFor(LONG)
      // Give late layout (highlighting, fonts) its time, then look.
      await page.waitForTimeout(800)
      const state = await viewState(page)
      assert.ok(state.gap <= 2, `the view stops ${state.gap} px above the end`)
      assert.ok(state.lastBottom <= state.composerTop, `the last answer ends under the composer: ${JSON.stringify(state)}`)
      assert.equal(state.jump, false, 'the jump-to-bottom button shows')
      await screenshot(page, `open-at-bottom-${how}`)
    })
  }

  it('keeps a sent question at the top while its reasoning folds and the answer grows', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill('Third question')
    await page.locator('[data-testid="send-button"]').click()
    // The reasoning shows open while it streams, then folds when the answer's text starts.
    await page.locator('[data-testid="thinking-block"][data-open="true"]').waitFor(LONG)
    await lastAssistant(page).filter({ hasText: 'End of answer 4.' }).waitFor(LONG)
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    const offset = await page.evaluate(() => {
      const view = document.querySelector('[data-testid="msg-viewport"]')
      const question = [...document.querySelectorAll('.msg-item[data-role="user"]')].at(-1)
      return Math.round(question.getBoundingClientRect().top - view.getBoundingClientRect().top)
    })
    assert.ok(Math.abs(offset) <= 2, `the sent question sits ${offset} px from the top of the view`)
    await screenshot(page, 'pinned-question-after-answer')
  })
})
