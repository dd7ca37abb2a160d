// Earlier answers kept as versions, and deletion with Undo, end to end against `zentrova serve`
// and a fake model service on 127.0.0.1. Regenerating an answer and resending an edited question
// keep what the turn showed as versions (‹ 2/3 › under the answer); switching is instant, survives
// a reload, and the next request's history is the version shown. Deleting a message or a chat
// shows a toast with Undo instead of asking; Undo restores exactly; deleting a chat that is not
// open leaves the screen where it is; a server killed inside the undo window loses nothing.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { currentRoute, launchBrowser, openApp, startServer } from '../lib/harness.mjs'
import { LONG, lastAssistant, rpc, setUpFakeProvider, sidebarItem, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud, textOf } from '../lib/fake-cloud.mjs'
import { screenshotBothThemes, setLanguage } from '../lib/themes.mjs'

const API_KEY = 'sk-e2e-versions-key'
const MODEL = 'fake-versions-model'
const QUESTION = 'Name a bird that cannot fly'
const ANSWERS = ['The penguin.', 'The ostrich.', 'The kiwi.']
const EDITED = 'Name a bird that swims'
const EDITED_ANSWER = 'The cormorant.'
const FOLLOW_UP = 'Where does it live?'
const FOLLOW_ANSWER = 'Mostly in the southern hemisphere.'
const OTHER_PROMPT = 'A second conversation'

const toast = (page, text) => page.locator('[data-sonner-toast]').filter({ hasText: text })
const versionLabel = (page) => lastAssistant(page).locator('[data-testid="version-label"]')

async function waitIdle(page, chatId) {
  await page.locator('[data-testid="send-button"]').waitFor(LONG)
  await waitUntil(async () => {
    const { messages } = await rpc(page, 'messages.list', { chatId })
    return messages.length > 0 && messages.every((m) => m.status === 'completed')
  }, 'the run did not end')
}

async function sendFromComposer(page, text) {
  const input = page.locator('[data-testid="composer-input"]')
  await input.fill(text)
  await page.locator('[data-testid="send-button"]').click()
}

async function contextAction(page, id, action) {
  await sidebarItem(page, id).click({ button: 'right' })
  const item = page.locator(`.zv-menu [data-action="${action}"]`)
  await item.waitFor()
  await item.click()
}

describe('versions of a turn and deletion with Undo', () => {
  let cloud
  let server
  let firstServer
  let browser
  let chatId = ''
  let otherId = ''

  before(async () => {
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL })
    cloud.scripts.set(QUESTION, ANSWERS.map((a) => ({ content: [a], delayMs: 20 })))
    cloud.scripts.set(EDITED, [{ content: [EDITED_ANSWER], delayMs: 20 }])
    cloud.scripts.set(FOLLOW_UP, [{ content: [FOLLOW_ANSWER], delayMs: 20 }])
    cloud.scripts.set(OTHER_PROMPT, [{ content: ['Sure.'], delayMs: 20 }])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    // The first server owns the data directory the restarted one used; it removes it.
    if (firstServer && firstServer !== server) await firstServer.stop()
    await cloud?.close()
  })

  it('regenerates twice and shows the versions under the answer', async () => {
    const { page } = browser
    await openApp(page, server)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    await sendFromComposer(page, QUESTION)
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatId = (await currentRoute(page)).replace('/chat/', '')
    await lastAssistant(page).filter({ hasText: ANSWERS[0] }).waitFor(LONG)
    await waitIdle(page, chatId)
    assert.equal(await page.locator('[data-testid="version-switcher"]').count(), 0, 'a turn of one version shows no switcher')

    for (const [i, answer] of ANSWERS.slice(1).entries()) {
      await lastAssistant(page).hover()
      await lastAssistant(page).locator('[data-testid="msg-regenerate"]').click()
      await lastAssistant(page).filter({ hasText: answer }).waitFor(LONG)
      await waitIdle(page, chatId)
      await versionLabel(page).filter({ hasText: `${i + 2}/${i + 2}` }).waitFor(LONG)
    }
    // Only the shown version is in the list, the search and the statistics.
    const { messages } = await rpc(page, 'messages.list', { chatId })
    assert.deepEqual(messages.map((m) => textOf(m.content)), [QUESTION, ANSWERS[2]])
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.messageCount, 2)
    const found = await rpc(page, 'chats.search', { query: 'penguin' })
    assert.deepEqual(found.results ?? [], [])
  })

  it('switches versions at once; the choice survives a reload and shapes the next request', async () => {
    const { page } = browser
    await lastAssistant(page).locator('[data-testid="version-prev"]').click()
    await lastAssistant(page).filter({ hasText: ANSWERS[1] }).waitFor(LONG)
    await versionLabel(page).filter({ hasText: '2/3' }).waitFor(LONG)
    await lastAssistant(page).locator('[data-testid="version-prev"]').click()
    await lastAssistant(page).filter({ hasText: ANSWERS[0] }).waitFor(LONG)
    await versionLabel(page).filter({ hasText: '1/3' }).waitFor(LONG)
    assert.equal(await lastAssistant(page).locator('[data-testid="version-prev"]').isDisabled(), true)
    await screenshotBothThemes(page, 'versions-switcher', async () => {
      await lastAssistant(page).hover()
    })

    await page.reload({ waitUntil: 'load' })
    await lastAssistant(page).filter({ hasText: ANSWERS[0] }).waitFor(LONG)
    await versionLabel(page).filter({ hasText: '1/3' }).waitFor(LONG)

    const before = cloud.requests.length
    await sendFromComposer(page, FOLLOW_UP)
    await lastAssistant(page).filter({ hasText: FOLLOW_ANSWER }).waitFor(LONG)
    await waitIdle(page, chatId)
    const asked = cloud.requests.slice(before).find((b) => b.stream)
    const history = asked.messages.filter((m) => m.role !== 'system').map((m) => textOf(m.content))
    assert.deepEqual(history, [QUESTION, ANSWERS[0], FOLLOW_UP])
  })

  it('save and resend keeps the earlier question and its answers as versions (Chinese texts)', async () => {
    const { page } = browser
    await setLanguage(page, 'zh-CN')
    const question = page.locator('.msg-item[data-role="user"]').first()
    await question.hover()
    await question.locator('[data-testid="msg-edit"]').click()
    const dialog = page.locator('[data-testid="edit-dialog"]')
    await dialog.waitFor(LONG)
    const resend = dialog.locator('[data-testid="edit-resend"]')
    assert.equal((await resend.textContent()).trim(), '保存并重新发送')
    await dialog.locator('[data-testid="edit-text"]').fill(EDITED)
    await screenshotBothThemes(page, 'versions-edit-dialog-zh')
    await resend.click()
    await lastAssistant(page).filter({ hasText: EDITED_ANSWER }).waitFor(LONG)
    await waitIdle(page, chatId)
    await versionLabel(page).filter({ hasText: '4/4' }).waitFor(LONG)
    // The follow-up turn belonged to the first version and went with it.
    assert.equal(await page.locator('.msg-item', { hasText: FOLLOW_ANSWER }).count(), 0)
    await page.locator('[data-testid="version-prev"]').last().click()
    await versionLabel(page).filter({ hasText: '3/4' }).waitFor(LONG)
    await page.locator('.msg-item[data-role="user"]').filter({ hasText: QUESTION }).waitFor(LONG)
    await setLanguage(page, 'en-US')
  })

  it('deletes a message with Undo and restores it exactly', async () => {
    const { page } = browser
    await page.locator(`[data-testid="version-next"]`).last().click()
    await versionLabel(page).filter({ hasText: '4/4' }).waitFor(LONG)
    const before = await rpc(page, 'messages.list', { chatId })
    const chatBefore = (await rpc(page, 'chats.get', { id: chatId })).chat
    await lastAssistant(page).hover()
    await lastAssistant(page).locator('[data-testid="msg-delete"]').click()
    await page.locator('.msg-item', { hasText: EDITED_ANSWER }).waitFor({ state: 'detached', ...LONG })
    const undo = toast(page, 'Deleted successfully').locator('button', { hasText: 'Undo' })
    await undo.waitFor(LONG)
    await screenshotBothThemes(page, 'undo-toast-message')
    await undo.click()
    await page.locator('.msg-item', { hasText: EDITED_ANSWER }).waitFor(LONG)
    await toast(page, 'Restored').waitFor(LONG)
    assert.deepEqual(await rpc(page, 'messages.list', { chatId }), before)
    assert.deepEqual((await rpc(page, 'chats.get', { id: chatId })).chat, chatBefore)
  })

  it('deleting a chat that is not open keeps the screen; Undo brings the chat back', async () => {
    const { page } = browser
    // A second chat, opened; the first is deleted from the sidebar.
    await page.locator('[data-testid="new-chat"]').click()
    await page.waitForSelector('[data-screen="new-chat"]', LONG)
    await sendFromComposer(page, OTHER_PROMPT)
    await page.waitForFunction((id) => location.hash.startsWith('#/chat/') && !location.hash.endsWith(id), chatId, LONG)
    otherId = (await currentRoute(page)).replace('/chat/', '')
    await lastAssistant(page).filter({ hasText: 'Sure.' }).waitFor(LONG)
    await waitIdle(page, otherId)

    await contextAction(page, chatId, 'delete')
    await sidebarItem(page, chatId).waitFor({ state: 'detached', ...LONG })
    assert.equal(await currentRoute(page), `/chat/${otherId}`)
    const undo = toast(page, 'Deleted successfully').last().locator('button', { hasText: 'Undo' })
    await undo.click()
    await sidebarItem(page, chatId).waitFor(LONG)
    assert.equal(await currentRoute(page), `/chat/${otherId}`)
    // Its hidden versions came back with it.
    await sidebarItem(page, chatId).click()
    await versionLabel(page).filter({ hasText: '4/4' }).waitFor(LONG)
  })

  it('deleting the open chat moves on, in Chinese, and Undo returns to it', async () => {
    const { page } = browser
    await setLanguage(page, 'zh-CN')
    await contextAction(page, chatId, 'delete')
    await page.waitForFunction((id) => location.hash === `#/chat/${id}`, otherId, LONG)
    const undo = toast(page, '删除成功').last().locator('button', { hasText: '撤销' })
    await undo.waitFor(LONG)
    await screenshotBothThemes(page, 'undo-toast-chat-zh')
    await undo.click()
    await page.waitForFunction((id) => location.hash === `#/chat/${id}`, chatId, LONG)
    await lastAssistant(page).filter({ hasText: EDITED_ANSWER }).waitFor(LONG)
    await setLanguage(page, 'en-US')
  })

  it('a server killed inside the undo window loses nothing', async () => {
    const { page } = browser
    const messagesBefore = await rpc(page, 'messages.list', { chatId: otherId })
    const deleted = await rpc(page, 'chat.deleteAndFindNext', { id: otherId })
    assert.ok(deleted.undoToken)
    assert.equal((await rpc(page, 'chats.exists', { id: otherId })).exists, false)
    server.proc.kill('SIGKILL')
    await waitUntil(async () => server.proc.signalCode !== null, 'the server did not die')
    firstServer = server
    server = await startServer({ dataDir: firstServer.dataDir })
    await openApp(page, server, `/chat/${otherId}`)
    await lastAssistant(page).filter({ hasText: 'Sure.' }).waitFor(LONG)
    assert.deepEqual(await rpc(page, 'messages.list', { chatId: otherId }), messagesBefore)
  })
})
