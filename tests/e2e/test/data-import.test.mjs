// Carrying chats to a second data directory in a browser against two `zentrova serve`
// programs: the history is exported as Markdown and as JSON from the first, the JSON file is
// picked in the second's data tab, the preview says what comes in, and after the import the
// chats are in the sidebar with their messages; the same file again adds nothing.
import assert from 'node:assert/strict'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { crc32, deflateRawSync } from 'node:zlib'
import { after, before, describe, it } from 'node:test'
import { completeOnboarding, goRoute, launchBrowser, openApp, screenshot, startServer, waitForMount } from '../lib/harness.mjs'
import { LONG, rpc, setUpFakeProvider, waitUntil } from '../lib/chat-helpers.mjs'
import { fakeCloud } from '../lib/fake-cloud.mjs'

const API_KEY = 'sk-e2e-import-key'
const MODEL = 'fake-import-model'
const PROMPT = 'Which bridge crosses the Tagus?'
const ANSWER = ['The 25 de Abril ', 'bridge.']

// A zip archive of the given files, deflated (enough of the format for a ChatGPT export).
function zipOf(files) {
  const locals = []
  const central = []
  let offset = 0
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text)
    const body = deflateRawSync(data)
    const nameBytes = Buffer.from(name)
    const head = Buffer.alloc(30)
    head.writeUInt32LE(0x04034b50, 0)
    head.writeUInt16LE(20, 4)
    head.writeUInt16LE(8, 8)
    head.writeUInt32LE(crc32(data), 14)
    head.writeUInt32LE(body.length, 18)
    head.writeUInt32LE(data.length, 22)
    head.writeUInt16LE(nameBytes.length, 26)
    const entry = Buffer.alloc(46)
    entry.writeUInt32LE(0x02014b50, 0)
    entry.writeUInt16LE(20, 4)
    entry.writeUInt16LE(20, 6)
    entry.writeUInt16LE(8, 10)
    entry.writeUInt32LE(crc32(data), 16)
    entry.writeUInt32LE(body.length, 20)
    entry.writeUInt32LE(data.length, 24)
    entry.writeUInt16LE(nameBytes.length, 28)
    entry.writeUInt32LE(offset, 42)
    locals.push(head, nameBytes, body)
    central.push(entry, nameBytes)
    offset += head.length + nameBytes.length + body.length
  }
  const directory = Buffer.concat(central)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(Object.keys(files).length, 8)
  end.writeUInt16LE(Object.keys(files).length, 10)
  end.writeUInt32LE(directory.length, 12)
  end.writeUInt32LE(offset, 16)
  return Buffer.concat([...locals, directory, end])
}

function chatgptConversation() {
  const node = (id, parent, children, role, text, time) => ({
    id,
    parent,
    children,
    message: role ? { author: { role }, create_time: time, content: { content_type: 'text', parts: [text] }, metadata: {} } : null,
  })
  return [
    {
      title: 'Tides of Porto',
      create_time: 1700000000.25,
      conversation_id: 'e2e-gpt-1',
      current_node: 'a2',
      mapping: {
        root: node('root', null, ['u1'], null),
        u1: node('u1', 'root', ['a1', 'a2'], 'user', 'When is high tide in Porto?', 1700000001),
        a1: node('a1', 'u1', [], 'assistant', 'An answer that was regenerated away', 1700000002),
        a2: node('a2', 'u1', [], 'assistant', 'High tide comes twice a day.', 1700000003),
      },
    },
  ]
}

describe('data import', () => {
  let cloud
  let first
  let second
  let browser
  let scratch

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-import-'))
    cloud = await fakeCloud({ apiKey: API_KEY, model: MODEL, title: 'Lisbon bridges' })
    cloud.scripts.set(PROMPT, [{ content: ANSWER, delayMs: 10 }])
    first = await startServer()
    second = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await first?.stop()
    await second?.stop()
    await cloud?.close()
    if (scratch) await rm(scratch, { recursive: true, force: true })
  })

  async function download(page, testId) {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(`[data-testid="${testId}"]`)])
    const path = await file.path()
    return { path, text: await readFile(path, 'utf8') }
  }

  it('exports from one data directory and imports the JSON into another', async () => {
    const { page } = browser
    await openApp(page, first)
    await setUpFakeProvider(page, cloud, { apiKey: API_KEY, model: MODEL })
    const created = await rpc(page, 'chat.create', { title: 'Lisbon trip' })
    const chatId = created.chat.id
    const sent = await rpc(page, 'chat.send', { chatId, prompt: PROMPT })
    assert.equal(sent.success, true, sent.error)
    await waitUntil(async () => {
      const list = await rpc(page, 'messages.list', { chatId })
      return list.messages?.some((m) => m.role === 'assistant' && m.status === 'completed')
    }, 'the answer did not complete')
    await rpc(page, 'chat.create', { title: 'Empty plans' })

    await goRoute(page, '/setting/data')
    await page.waitForSelector('[data-testid="data-settings"]')
    const markdown = await download(page, 'export-chat-history')
    assert.match(markdown.text, /## 会话 \d: Lisbon trip\n/)
    assert.ok(markdown.text.includes(ANSWER.join('')))
    await page.selectOption('[data-testid="export-format"]', 'json')
    const json = await download(page, 'export-chat-history')
    assert.equal(JSON.parse(json.text).meta.conversationCount, 2)

    await openApp(page, second)
    await waitForMount(page)
    await completeOnboarding(page)
    await rpc(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
    await goRoute(page, '/setting/data')
    await page.waitForSelector('[data-testid="data-import"]')
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-testid="import-choose"]')])
    await chooser.setFiles(json.path)
    const preview = page.locator('[data-testid="import-preview"]')
    await preview.waitFor(LONG)
    assert.match(await preview.textContent(), /Zentrova chat history/)
    assert.match(await page.locator('[data-testid="import-count-chats"]').textContent(), /Adds 2 chats · 2 messages/)
    assert.match(await page.locator('[data-testid="import-chat-list"]').textContent(), /Lisbon trip/)
    await screenshot(page, 'data-import-preview')
    await page.click('[data-testid="import-apply"]')
    await preview.waitFor({ state: 'detached', ...LONG })

    // The sidebar's live list has the chats; the answer is in the conversation.
    await goRoute(page, '/')
    const sidebarChat = page.locator('[data-testid="chat-sidebar"] .chat-item', { hasText: 'Lisbon trip' })
    await sidebarChat.waitFor(LONG)
    assert.equal(await page.locator('[data-testid="chat-sidebar"] .chat-item', { hasText: 'Empty plans' }).count(), 1)
    await sidebarChat.click()
    await page.locator('.msg-item[data-role="assistant"]', { hasText: ANSWER.join('') }).waitFor(LONG)
    await page.locator('.msg-item[data-role="user"]', { hasText: PROMPT }).waitFor(LONG)

    // The same file a second time adds nothing.
    await goRoute(page, '/setting/data')
    await page.waitForSelector('[data-testid="data-import"]')
    const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-testid="import-choose"]')])
    await again.setFiles(json.path)
    await page.locator('[data-testid="import-nothing-new"]').waitFor(LONG)
    assert.match(await page.locator('[data-testid="import-duplicate-chats"]').textContent(), /2 chats are already here/)
    const listed = await rpc(page, 'chats.list', {})
    assert.equal(listed.chats.length, 2)
  })

  it('imports a ChatGPT export zip uploaded from the browser: the shown branch only', async () => {
    const { page } = browser
    const zip = path.join(scratch, 'chatgpt-export.zip')
    await writeFile(zip, zipOf({ 'chat.html': '<html></html>', 'conversations.json': JSON.stringify(chatgptConversation()) }))
    await goRoute(page, '/setting/data')
    await page.waitForSelector('[data-testid="data-import"]')
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-testid="import-choose"]')])
    await chooser.setFiles(zip)
    const preview = page.locator('[data-testid="import-preview"]')
    await preview.waitFor(LONG)
    assert.match(await preview.textContent(), /chatgpt-export\.zip · ChatGPT data export/)
    assert.match(await page.locator('[data-testid="import-count-chats"]').textContent(), /Adds 1 chat · 2 messages/)
    await page.click('[data-testid="import-apply"]')
    await preview.waitFor({ state: 'detached', ...LONG })

    await goRoute(page, '/')
    const sidebarChat = page.locator('[data-testid="chat-sidebar"] .chat-item', { hasText: 'Tides of Porto' })
    await sidebarChat.waitFor(LONG)
    await sidebarChat.click()
    await page.locator('.msg-item[data-role="assistant"]', { hasText: 'High tide comes twice a day.' }).waitFor(LONG)
    assert.equal(await page.locator('.msg-item', { hasText: 'regenerated away' }).count(), 0)
  })
})
