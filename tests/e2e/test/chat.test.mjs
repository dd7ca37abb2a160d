// Chat screens end to end: on a fresh data directory a provider pointing at a fake
// OpenAI-compatible service is set up, a message sent from the new-chat screen streams its
// reasoning and answer in, a slow second answer is stopped midway and keeps what arrived, it is
// regenerated, and the conversation is renamed, found by search and deleted, while a second tab
// follows the conversation list live. The model service is a fake server on 127.0.0.1.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, describe, it } from 'node:test'
import {
  bridgeCall,
  completeOnboarding,
  currentRoute,
  launchBrowser,
  openApp,
  openTab,
  screenshot,
  startServer,
} from '../lib/harness.mjs'

const API_KEY = 'sk-e2e-chat-key'
const MODEL = 'fake-chat-model'
const FIRST_PROMPT = 'What is the answer to everything?'
const FIRST_REASONING = ['Let me think ', 'about the question ', 'carefully.']
const FIRST_ANSWER = ['The answer ', 'is forty-two, ', 'of course.']
const SLOW_PROMPT = 'Count slowly for me please'
const SLOW_PIECES = Array.from({ length: 40 }, (_, i) => `slow${i} `)
const REGENERATED = ['Regenerated ', 'answer ', 'arrives quickly.']
const TITLE = 'Fake generated title'
const RENAMED = 'Zebra quantum renamed chat'

function listen(handler) {
  return new Promise((resolve) => {
    const server = createServer(handler)
    const sockets = new Set()
    server.on('connection', (s) => {
      sockets.add(s)
      s.on('close', () => sockets.delete(s))
    })
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({
        server,
        url: `http://127.0.0.1:${port}`,
        close: () =>
          new Promise((r) => {
            for (const s of sockets) s.destroy()
            server.close(r)
          }),
      })
    })
  })
}

function readBody(req) {
  return new Promise((resolve) => {
    let text = ''
    req.setEncoding('utf8')
    req.on('data', (d) => (text += d))
    req.on('end', () => {
      try {
        resolve(text ? JSON.parse(text) : {})
      } catch {
        resolve({})
      }
    })
  })
}

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(body))
}

function lastUserText(body) {
  const users = (body.messages ?? []).filter((m) => m.role === 'user')
  const content = users.at(-1)?.content
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((p) => p?.text ?? '').join('')
  return ''
}

/**
 * An OpenAI-compatible service. Streamed answers follow a script chosen by the request's last
 * user message (`scripts[prompt]` is a queue; its last entry repeats); anything else (the title
 * request, say) gets TITLE. Every streamed request is recorded with whether the client hung up.
 */
async function fakeCloud() {
  const scripts = new Map()
  const streams = []
  const srv = await listen(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    if (req.headers.authorization !== `Bearer ${API_KEY}`)
      return json(res, 401, { error: { message: 'Incorrect API key provided', code: 'invalid_api_key' } })
    if (req.method === 'GET' && url.pathname === '/v1/models')
      return json(res, 200, { object: 'list', data: [{ id: MODEL, object: 'model', owned_by: 'fake' }] })
    if (req.method !== 'POST' || url.pathname !== '/v1/chat/completions') return json(res, 404, { error: { message: 'not found' } })

    const body = await readBody(req)
    const prompt = lastUserText(body)
    const queue = scripts.get(prompt)
    const script = queue ? (queue.length > 1 ? queue.shift() : queue[0]) : { content: [TITLE] }
    const base = { id: 'chatcmpl-e2e', created: Math.floor(Date.now() / 1000), model: body.model }
    if (!body.stream)
      return json(res, 200, {
        ...base,
        object: 'chat.completion',
        choices: [{ index: 0, message: { role: 'assistant', content: script.content.join('') }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 },
      })

    const record = { prompt, sent: 0, hungUp: false, finished: false }
    streams.push(record)
    res.on('close', () => {
      if (!record.finished) record.hungUp = true
    })
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
    const chunk = (delta, finish = null) => `data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`
    const pause = () => new Promise((r) => setTimeout(r, script.delayMs ?? 0))
    res.write(chunk({ role: 'assistant', content: '' }))
    for (const piece of script.reasoning ?? []) {
      if (record.hungUp) return
      await pause()
      res.write(chunk({ reasoning_content: piece }))
    }
    for (const piece of script.content) {
      if (record.hungUp) return
      await pause()
      res.write(chunk({ content: piece }))
      record.sent++
    }
    if (record.hungUp) return
    res.write(chunk({}, 'stop'))
    res.write(`data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 } })}\n\n`)
    record.finished = true
    res.end('data: [DONE]\n\n')
  })
  return { ...srv, scripts, streams }
}

async function rpc(page, method, params) {
  const frame = await bridgeCall(page, method, params)
  if (frame.error) throw new Error(`${method}: ${frame.error.message}`)
  return frame.result
}

async function unusedPort() {
  const probe = await listen((req, res) => res.end())
  await probe.close()
  return probe.url
}

const LONG = { timeout: 20000 }
const sidebarItem = (page, id) => page.locator(`[data-testid="chat-sidebar"] .chat-item[data-chat-id="${id}"]`)
const lastAssistant = (page) => page.locator('.msg-item[data-role="assistant"]').last()

async function contextAction(page, id, action) {
  await sidebarItem(page, id).click({ button: 'right' })
  const item = page.locator(`.zv-menu [data-action="${action}"]`)
  await item.waitFor()
  await item.click()
}

describe('chat: send, stop, regenerate, rename, search and delete', () => {
  let cloud
  let server
  let browser
  let tab2
  let providerKey = ''
  let chatId = ''

  before(async () => {
    cloud = await fakeCloud()
    cloud.scripts.set(FIRST_PROMPT, [{ reasoning: FIRST_REASONING, content: FIRST_ANSWER, delayMs: 30 }])
    cloud.scripts.set(SLOW_PROMPT, [
      { content: SLOW_PIECES, delayMs: 300 },
      { content: REGENERATED, delayMs: 30 },
    ])
    server = await startServer()
    browser = await launchBrowser()
  })

  after(async () => {
    await tab2?.close().catch(() => {})
    await browser?.close()
    await server?.stop()
    await cloud?.close()
  })

  it('sets up a provider on a fresh data directory without Ollama', async () => {
    const { page } = browser
    await openApp(page, server)
    await rpc(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
    await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
    await completeOnboarding(page)
    await page.reload({ waitUntil: 'load' })
    await page.waitForSelector('[data-screen="new-chat"]')
    assert.equal(await page.locator('[data-testid="onboarding-dialog"]').count(), 0)

    const added = await rpc(page, 'providers.add', { name: 'Fake Cloud', providerType: 'openai', baseUrl: `${cloud.url}/v1`, apiKey: API_KEY })
    assert.equal(added.success, true, added.error)
    providerKey = added.key
    const withModel = await rpc(page, 'providers.addModel', { key: providerKey, model: MODEL })
    assert.deepEqual(withModel.models, [MODEL])
    const active = await rpc(page, 'providers.setActive', { key: providerKey, active: true })
    assert.equal(active.success, true)
    const chosen = await rpc(page, 'selection.set', { provider: providerKey, model: MODEL })
    assert.equal(chosen.currentProvider, providerKey)
    assert.equal(chosen.currentModel, MODEL)
    await page.locator('[data-testid="model-switch"]').filter({ hasText: MODEL }).waitFor(LONG)

    tab2 = await openTab(browser, server, '/')
    await tab2.waitForSelector('[data-testid="no-chats"]', LONG)
  })

  it('sends from the new-chat screen; reasoning and answer stream in; the chat appears in both sidebars', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill(FIRST_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    await page.waitForFunction(() => location.hash.startsWith('#/chat/'), null, LONG)
    chatId = (await currentRoute(page)).replace('/chat/', '')
    assert.match(chatId, /\S/)

    const answer = FIRST_ANSWER.join('')
    await lastAssistant(page).filter({ hasText: answer }).waitFor(LONG)
    await page.locator('.msg-item[data-role="user"]').filter({ hasText: FIRST_PROMPT }).waitFor(LONG)
    // The reasoning is a step of the turn's collapsed steps block; its step opens the full text
    // in the side panel.
    const turn = page.locator('.msg-turn').filter({ hasText: answer })
    await turn.locator('[data-testid="agent-steps"] .summary').click()
    await turn.locator('[data-testid="agent-steps"] .step[data-role="assistant"]').click()
    const step = page.locator('[data-testid="panel-step"]').filter({ hasText: FIRST_REASONING.join('') })
    await step.waitFor(LONG)
    // The panel slides in; the screenshot waits until it is fully inside the window.
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="panel-step"]')
      return el !== null && el.getBoundingClientRect().right <= window.innerWidth
    }, null, LONG)
    await screenshot(page, 'chat-reasoning-panel')
    await page.locator('[data-testid="panel-close"]').click()
    await step.waitFor({ state: 'detached', ...LONG })
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    await lastAssistant(page).locator('[data-testid="msg-regenerate"]').waitFor({ state: 'attached', ...LONG })

    const { messages } = await rpc(page, 'messages.list', { chatId })
    const assistant = messages.filter((m) => m.role === 'assistant').at(-1)
    assert.equal(assistant.status, 'completed')
    assert.equal(assistant.content, answer)
    assert.equal(assistant.thinkContent, FIRST_REASONING.join(''))

    await sidebarItem(page, chatId).waitFor(LONG)
    await sidebarItem(tab2, chatId).waitFor(LONG)
    await screenshot(page, 'chat-first-answer')
  })

  it('stops a slow second answer midway; the partial text stays', async () => {
    const { page } = browser
    await page.locator('[data-testid="composer-input"]').fill(SLOW_PROMPT)
    await page.locator('[data-testid="send-button"]').click()
    const slow = lastAssistant(page)
    await slow.filter({ hasText: 'slow2' }).waitFor(LONG)
    await page.locator('[data-testid="stop-button"]').click()
    await page.locator('[data-testid="send-button"]').waitFor(LONG)

    const stream = cloud.streams.filter((s) => s.prompt === SLOW_PROMPT).at(-1)
    await waitUntil(() => stream.hungUp, 'the model request was not cancelled')
    assert.ok(stream.sent < SLOW_PIECES.length, 'the whole slow answer arrived before Stop')

    const settledStatus = async () => {
      const { messages } = await rpc(page, 'messages.list', { chatId })
      return messages.filter((m) => m.role === 'assistant').at(-1)
    }
    let stored
    await waitUntil(async () => (stored = await settledStatus()).status === 'completed', 'the stopped message did not end "completed"')
    assert.match(stored.content, /^slow0 slow1 slow2 /)
    assert.ok(!stored.content.includes(SLOW_PIECES.at(-1).trim()), 'the stopped message holds the whole answer')

    // Nothing more arrives after Stop: three chunk intervals later the text is the same.
    const shown = (await slow.textContent()) ?? ''
    await page.waitForTimeout(1000)
    assert.equal((await slow.textContent()) ?? '', shown)
    assert.equal((await settledStatus()).content, stored.content)
    assert.ok(shown.includes(stored.content.trim()), `shown "${shown}" lacks stored "${stored.content}"`)
    await screenshot(page, 'chat-stopped')
  })

  it('regenerates the stopped answer', async () => {
    const { page } = browser
    await lastAssistant(page).hover()
    await lastAssistant(page).locator('[data-testid="msg-regenerate"]').click()
    const regenerated = REGENERATED.join('')
    await lastAssistant(page).filter({ hasText: regenerated }).waitFor(LONG)
    await page.locator('[data-testid="send-button"]').waitFor(LONG)
    await waitUntil(async () => {
      const { messages } = await rpc(page, 'messages.list', { chatId })
      const last = messages.filter((m) => m.role === 'assistant').at(-1)
      return last.status === 'completed' && last.content === regenerated
    }, 'the regenerated answer was not stored')
    const { messages } = await rpc(page, 'messages.list', { chatId })
    assert.deepEqual(
      messages.map((m) => m.role),
      ['user', 'assistant', 'user', 'assistant'],
    )
    assert.equal(await page.locator('.msg-item', { hasText: 'slow2' }).count(), 0)
  })

  it('renames the conversation from the sidebar; the second tab follows', async () => {
    const { page } = browser
    await contextAction(page, chatId, 'rename')
    const input = page.locator('[data-testid="rename-input"]')
    await input.waitFor()
    await input.fill(RENAMED)
    await page.locator('[data-testid="rename-confirm"]').click()
    await page.locator('[data-testid="rename-dialog"]').waitFor({ state: 'detached' })
    await sidebarItem(page, chatId).filter({ hasText: RENAMED }).waitFor(LONG)
    await sidebarItem(tab2, chatId).filter({ hasText: RENAMED }).waitFor(LONG)
    const { chat } = await rpc(page, 'chats.get', { id: chatId })
    assert.equal(chat.short, RENAMED)
  })

  it('pins and unpins the conversation; the second tab follows', async () => {
    const { page } = browser
    const pin = (p) => sidebarItem(p, chatId).locator('.pin')
    await contextAction(page, chatId, 'pin')
    await pin(page).waitFor(LONG)
    await pin(tab2).waitFor(LONG)
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.pinned, true)
    await contextAction(page, chatId, 'pin')
    await pin(page).waitFor({ state: 'detached', ...LONG })
    await pin(tab2).waitFor({ state: 'detached', ...LONG })
    assert.equal((await rpc(page, 'chats.get', { id: chatId })).chat.pinned, false)
  })

  it('search finds the conversation by its new title and reports nothing for an unknown word', async () => {
    const { page } = browser
    const search = page.locator('[data-testid="chat-search"]')
    await search.click()
    await search.fill('quantum')
    await page.locator('[data-testid="search-stats"]').waitFor(LONG)
    await sidebarItem(page, chatId).waitFor(LONG)
    await screenshot(page, 'chat-search')

    await search.fill('xylophone-nowhere')
    await page.locator('[data-testid="search-empty"]').waitFor(LONG)
    assert.equal(await sidebarItem(page, chatId).count(), 0)

    await search.fill('')
    await sidebarItem(page, chatId).waitFor(LONG)
  })

  it('deletes the conversation; both tabs drop it and the window returns to a new chat', async () => {
    const { page, consoleLines } = browser
    await contextAction(page, chatId, 'delete')
    await sidebarItem(page, chatId).waitFor({ state: 'detached', ...LONG })
    await sidebarItem(tab2, chatId).waitFor({ state: 'detached', ...LONG })
    await page.waitForFunction(() => location.hash === '#/' || location.hash === '', null, LONG)
    await page.waitForSelector('[data-screen="new-chat"]', LONG)
    await tab2.waitForSelector('[data-testid="no-chats"]', LONG)
    const { exists } = await rpc(page, 'chats.exists', { id: chatId })
    assert.equal(exists, false)
    const { messages } = await rpc(page, 'messages.list', { chatId })
    assert.deepEqual(messages, [])

    assert.ok(!server.output().includes(API_KEY), 'the API key appeared in the program output')
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), [])
  })
})

async function waitUntil(check, message, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    if (await check()) return
    if (Date.now() > deadline) throw new Error(message)
    await new Promise((r) => setTimeout(r, 50))
  }
}
