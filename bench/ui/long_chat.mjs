#!/usr/bin/env node
// Long-conversation speed of the chat screen, in Debian's chromium against the real
// `zentrova serve` and a fake OpenAI-compatible service on 127.0.0.1.
//
// A fresh data directory gets one conversation of 2,000 messages (1,000 sends through the
// program's own `chat.send`, answers in mixed Markdown, every fifth with reasoning). Then:
//   (a) opening: from the new-chat screen, the time from switching the route to the chat until
//       the newest message is on screen at the bottom of a filled view and a frame has been
//       painted; each run
//       starts from a fresh page load, so no parsed Markdown is left over from the last run;
//   (b) streaming: a message is sent from the composer and its answer streams in at about 50
//       chunks a second for about 10 seconds; a Chromium trace of the page's main thread gives
//       the script time of every task, and requestAnimationFrame the frame intervals.
//
//   cd tests/e2e && npm ci --ignore-scripts && cd ../..
//   ZENTROVA_BIN=build/zentrova node bench/ui/long_chat.mjs [--runs 7] [--keep-data DIR]
//
// --keep-data DIR seeds DIR once and reuses it on later runs (seeding takes a minute or two).
// Targets: opening under 250 ms median; streaming under 16 ms of script time per frame.
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { json, lastUserText, listen, readBody, unusedPort } from '../../tests/e2e/lib/fake-cloud.mjs'
import { bridgeCall, completeOnboarding, launchBrowser, openApp, startServer, waitForMount } from '../../tests/e2e/lib/harness.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback
}
const RUNS = Number(option('--runs', '7'))
const KEEP = option('--keep-data', '')
const SENDS = Number(option('--sends', '1000'))
const STREAM_CHUNKS = Number(option('--chunks', '500'))
// Only the openings (no streamed answer): leaves a kept data directory as it was.
const OPEN_ONLY = args.includes('--open-only')
const CHUNK_MS = 20

const API_KEY = 'sk-bench-long-chat'
const MODEL = 'bench-model'
const STREAM_PROMPT = 'Stream a long answer please'

// ---- deterministic Markdown --------------------------------------------------------------

function rng(seed) {
  let s = seed >>> 0 || 1
  return () => {
    s ^= s << 13
    s ^= s >>> 17
    s ^= s << 5
    return (s >>> 0) / 4294967296
  }
}
const WORDS = (
  'the a of to and in that is for it with as on be at by this from or an are which but not have one all can ' +
  'cache render parser stream buffer thread window socket query index schema vector token model answer ' +
  'request latency memory layout frame message history turn reasoning function closure promise'
).split(' ')
const pick = (r, list) => list[Math.floor(r() * list.length)]
function sentence(r) {
  const n = 6 + Math.floor(r() * 14)
  const w = Array.from({ length: n }, () => pick(r, WORDS))
  if (r() < 0.3) w[2] = `**${w[2]}**`
  if (r() < 0.3) w[5] = `\`${w[5]}()\``
  if (r() < 0.15) w[4] = `[${w[4]}](https://example.com/${w[4]})`
  const s = w.join(' ')
  return s[0].toUpperCase() + s.slice(1) + '.'
}
const paragraph = (r) => Array.from({ length: 2 + Math.floor(r() * 4) }, () => sentence(r)).join(' ')
function codeBlock(r) {
  const lang = pick(r, ['js', 'python', 'cpp', 'ts', 'bash'])
  const lines = Array.from({ length: 4 + Math.floor(r() * 10) }, (_, i) => {
    const a = pick(r, WORDS)
    const b = pick(r, WORDS)
    if (lang === 'python') return `${i % 3 ? '    ' : ''}${a}_${b} = compute("${a}", ${i})  # ${b}`
    if (lang === 'bash') return `${a} --${b} ${i} | grep -v "${a}"`
    return `${i % 3 ? '  ' : ''}const ${a}${i} = await ${b}(${i}, "${a}"); // ${b}`
  })
  return '```' + lang + '\n' + lines.join('\n') + '\n```'
}
function list(r) {
  const ordered = r() < 0.4
  return Array.from({ length: 3 + Math.floor(r() * 4) }, (_, i) => `${ordered ? `${i + 1}.` : '-'} ${sentence(r)}`).join('\n')
}
function table(r) {
  const row = () => `| ${pick(r, WORDS)} | ${Math.floor(r() * 1000)} | \`${pick(r, WORDS)}\` |`
  return ['| name | value | note |', '|---|---|---|', row(), row(), row()].join('\n')
}
function answer(i) {
  const r = rng(i * 7919 + 17)
  const blocks = [paragraph(r)]
  const n = 1 + Math.floor(r() * 4)
  for (let k = 0; k < n; k++) {
    const x = r()
    if (x < 0.3) blocks.push(codeBlock(r))
    else if (x < 0.55) blocks.push(list(r))
    else if (x < 0.62) blocks.push(table(r))
    else if (x < 0.7) blocks.push(`## ${sentence(r).slice(0, 40)}\n\n${paragraph(r)}`)
    else blocks.push(paragraph(r))
  }
  return blocks.join('\n\n')
}
const reasoningOf = (i) => (i % 5 === 0 ? Array.from({ length: 3 }, (_, k) => paragraph(rng(i * 31 + k))).join('\n\n') : '')
const promptOf = (i) => `Question ${i}: ${sentence(rng(i * 13 + 5))}`

/** Splits a text into `n` pieces of nearly equal length. */
function pieces(text, n) {
  const size = Math.max(1, Math.ceil(text.length / n))
  const out = []
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size))
  return out
}

// ---- fake model service --------------------------------------------------------------------

// The shared fake service's plumbing, with this benchmark's own clock-paced answers.
function fakeCloud() {
  return listen(async (req, res) => serve(req, res, await readBody(req)))
}

async function serve(req, res, body) {
  if (req.headers.authorization !== `Bearer ${API_KEY}`) return json(res, 401, { error: { message: 'bad key' } })
  if (req.method === 'GET' && req.url.startsWith('/v1/models')) return json(res, 200, { object: 'list', data: [{ id: MODEL, object: 'model' }] })
  const base = { id: 'chatcmpl-bench', created: Math.floor(Date.now() / 1000), model: body.model }
  if (!body.stream)
    return json(res, 200, {
      ...base,
      object: 'chat.completion',
      choices: [{ index: 0, message: { role: 'assistant', content: 'Long conversation' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 },
    })
  const prompt = lastUserText(body)
  let reasoning
  let content
  let delay = 0
  if (prompt === STREAM_PROMPT) {
    // About 10% reasoning, then the answer; one chunk every CHUNK_MS.
    const thinking = Math.round(STREAM_CHUNKS / 10)
    reasoning = pieces(reasoningOf(0) + '\n\n' + reasoningOf(5), thinking)
    let text = ''
    for (let k = 0; text.length < (STREAM_CHUNKS - thinking) * 12; k++) text += (k ? '\n\n' : '') + answer(100000 + k)
    content = pieces(text, STREAM_CHUNKS - thinking)
    delay = CHUNK_MS
  } else {
    const i = Number(/^Question (\d+):/.exec(prompt)?.[1] ?? 0)
    reasoning = reasoningOf(i) ? pieces(reasoningOf(i), 2) : []
    content = pieces(answer(i), 3)
  }
  let closed = false
  res.on('close', () => (closed = true))
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`
  res.write(chunk({ role: 'assistant', content: '' }))
  // Paced by the clock, so slow writes do not stretch the stream.
  const start = Date.now()
  let n = 0
  const pace = async () => {
    if (!delay) return
    n++
    const wait = start + n * delay - Date.now()
    if (wait > 0) await new Promise((r) => setTimeout(r, wait))
  }
  for (const p of reasoning) {
    await pace()
    if (closed) return
    res.write(chunk({ reasoning_content: p }))
  }
  for (const p of content) {
    await pace()
    if (closed) return
    res.write(chunk({ content: p }))
  }
  res.write(chunk({}, 'stop'))
  res.write(`data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 50, completion_tokens: 500, total_tokens: 550 } })}\n\n`)
  res.end('data: [DONE]\n\n')
}

// ---- helpers -------------------------------------------------------------------------------

async function rpc(page, method, params) {
  const frame = await bridgeCall(page, method, params)
  if (frame.error) throw new Error(`${method}: ${frame.error.message}`)
  if (frame.result && frame.result.success === false) throw new Error(`${method}: ${frame.result.error}`)
  return frame.result
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b)
  const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN)
  return { n: s.length, median: at(0.5), p50: at(0.5), p95: at(0.95), max: s.at(-1) ?? NaN, min: s[0] ?? NaN }
}
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '-')
const load = () => execFileSync('uptime', { encoding: 'utf8' }).trim()

/** Provider, model and the conversation, all through the bridge. */
async function seed(page, cloudUrl) {
  await rpc(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
  await rpc(page, 'providers.update', { key: 'ollama', changes: { baseUrl: await unusedPort() } })
  await completeOnboarding(page)
  const added = await rpc(page, 'providers.add', { name: 'Bench', providerType: 'openai', baseUrl: `${cloudUrl}/v1`, apiKey: API_KEY })
  await rpc(page, 'providers.addModel', { key: added.key, model: MODEL })
  await rpc(page, 'providers.setActive', { key: added.key, active: true })
  await rpc(page, 'selection.set', { provider: added.key, model: MODEL })
  const { chat } = await rpc(page, 'chat.create', { title: 'Long conversation' })
  const started = Date.now()
  // One socket for every send; each waits until its answer has ended.
  const sent = await page.evaluate(
    async ([chatId, count, prompts]) => {
      const ws = new WebSocket(`ws://${location.host}/rpc`)
      await new Promise((ok, fail) => {
        ws.onopen = ok
        ws.onerror = fail
      })
      let next = 1
      const waiting = new Map()
      let wake = null
      ws.onmessage = (ev) => {
        const frame = JSON.parse(ev.data)
        if (frame.id !== undefined && waiting.has(frame.id)) {
          waiting.get(frame.id)(frame)
          waiting.delete(frame.id)
        } else if (frame.method === 'chat.busyChanged' && wake) wake()
      }
      const call = (method, params) =>
        new Promise((resolve) => {
          const id = next++
          waiting.set(id, resolve)
          ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }))
        })
      const nap = () =>
        new Promise((r) => {
          const t = setTimeout(r, 50)
          wake = () => {
            clearTimeout(t)
            r()
          }
        })
      let done = 0
      for (let i = 0; i < count; i++) {
        let res
        for (;;) {
          res = (await call('chat.send', { chatId, prompt: prompts[i] })).result
          if (res?.success) break
          if (res?.errorKey !== 'chat.processing') throw new Error(`chat.send: ${JSON.stringify(res)}`)
          await nap()
        }
        for (;;) {
          const got = (await call('messages.get', { id: res.assistantMessage.id })).result
          const status = got?.message?.status
          if (status === 'completed' || status === 'error') break
          await nap()
        }
        done++
      }
      ws.close()
      return done
    },
    [chat.id, SENDS, Array.from({ length: SENDS }, (_, i) => promptOf(i))],
  )
  const { messages } = await rpc(page, 'messages.list', { chatId: chat.id })
  console.log(`seeded ${sent} sends, ${messages.length} messages in ${((Date.now() - started) / 1000).toFixed(1)} s`)
  return chat.id
}

// ---- (a) opening ---------------------------------------------------------------------------

/**
 * From the new-chat screen: switches to the chat and resolves with the time until the newest
 * message is in the view at the bottom and the frame showing it has been painted, plus the long
 * tasks of that time and of the two seconds after it.
 */
async function openOnce(page, chatId, lastId) {
  return page.evaluate(
    ([id, last]) =>
      new Promise((resolve) => {
        const longTasks = []
        const po = new PerformanceObserver((l) => {
          for (const e of l.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration })
        })
        po.observe({ type: 'longtask', buffered: false })
        const t0 = performance.now()
        location.hash = `#/chat/${id}`
        const check = () => {
          const view = document.querySelector('[data-testid="msg-viewport"]')
          const el = document.querySelector(`[data-message-id="${CSS.escape(last)}"]`)
          if (view && el) {
            const v = view.getBoundingClientRect()
            const r = el.getBoundingClientRect()
            const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 1
            // The view is filled too, not one turn at its top that earlier turns push down.
            const filled = view.scrollHeight > view.clientHeight
            if (atBottom && filled && r.bottom > v.top && r.top < v.bottom) {
              // This frame shows it; the task after its paint marks the end.
              requestAnimationFrame(() =>
                setTimeout(() => {
                  const t1 = performance.now()
                  setTimeout(() => {
                    po.disconnect()
                    const within = (a, b) => longTasks.filter((l) => l.start >= a && l.start < b)
                    const sum = (l) => l.reduce((s, x) => s + x.duration, 0)
                    const before = within(t0, t1)
                    const after = within(t1, t1 + 2000)
                    const shown = document.querySelectorAll('[data-testid="msg-viewport"] .msg-item').length
                    const arrived = (window.__benchBigFrames ?? []).find((t) => t >= t0)
                    resolve({
                      ms: t1 - t0,
                      listAt: arrived === undefined ? NaN : arrived - t0,
                      longBefore: sum(before),
                      maxBefore: Math.max(0, ...before.map((l) => l.duration)),
                      longAfter: sum(after),
                      maxAfter: Math.max(0, ...after.map((l) => l.duration)),
                      shown,
                    })
                  }, 2000)
                }, 0),
              )
              return
            }
          }
          requestAnimationFrame(check)
        }
        requestAnimationFrame(check)
      }),
    [chatId, lastId],
  )
}

// ---- (b) streaming -------------------------------------------------------------------------

const SCRIPT_EVENTS = new Set(['FunctionCall', 'EvaluateScript', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'FireIdleCallback', 'RunMicrotasks', 'V8.Execute', 'v8.callFunction', 'v8.run', 'XHRReadyStateChange'])
// Style and layout forced from script count as rendering, as in Chromium's own performance panel.
const RENDER_EVENTS = new Set(['Layout', 'UpdateLayoutTree', 'RecalculateStyles'])

/** Total length of the union of [from, to) intervals, each clipped to [lo, hi). */
function covered(intervals, lo, hi) {
  let sum = 0
  let until = lo
  for (const [a, b] of intervals) {
    const from = Math.max(a, until)
    const to = Math.min(b, hi)
    if (to > from) {
      sum += to - from
      until = to
    }
  }
  return sum
}

/**
 * Per task of the page's main thread: start (trace clock, µs), total time and script time in ms
 * (nested script counted once, style and layout forced from script left out).
 */
function tasksFromTrace(events) {
  const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  let best = null
  for (const m of mains) {
    const n = events.filter((e) => e.pid === m.pid && e.tid === m.tid && e.name === 'RunTask').length
    if (!best || n > best.n) best = { pid: m.pid, tid: m.tid, n }
  }
  if (!best) return []
  const mine = events.filter((e) => e.pid === best.pid && e.tid === best.tid && e.ph === 'X' && typeof e.dur === 'number')
  const tasks = mine.filter((e) => e.name === 'RunTask').sort((a, b) => a.ts - b.ts)
  const span = (name) =>
    mine
      .filter((e) => name.has(e.name))
      .sort((a, b) => a.ts - b.ts)
      .map((e) => [e.ts, e.ts + e.dur])
  const scripts = span(SCRIPT_EVENTS)
  const renders = span(RENDER_EVENTS)
  const out = []
  let j = 0
  let k = 0
  for (const t of tasks) {
    const end = t.ts + t.dur
    while (j < scripts.length && scripts[j][1] <= t.ts) j++
    while (k < renders.length && renders[k][1] <= t.ts) k++
    const js = []
    for (let m = j; m < scripts.length && scripts[m][0] < end; m++) js.push(scripts[m])
    const inScript = []
    for (const [a, b] of renders.slice(k)) {
      if (a >= end) break
      if (js.some(([x, y]) => a >= x && b <= y)) inScript.push([a, b])
    }
    const script = covered(js, t.ts, end) - covered(inScript, t.ts, end)
    out.push({ ts: t.ts, total: t.dur / 1000, script: Math.max(0, script) / 1000 })
  }
  return out
}

/** Script time per frame: the tasks that started between two animation frames of the page. */
function scriptPerFrame(tasks, frameTimes) {
  const out = []
  let i = 0
  for (let f = 1; f < frameTimes.length; f++) {
    const [from, to] = [frameTimes[f - 1], frameTimes[f]]
    while (i < tasks.length && tasks[i].ts < from) i++
    let sum = 0
    for (let k = i; k < tasks.length && tasks[k].ts < to; k++) sum += tasks[k].script
    out.push(sum)
  }
  return out
}

async function streamOnce(context, page, chatId) {
  const cdp = await context.newCDPSession(page)
  const events = []
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value))
  const traced = new Promise((r) => cdp.once('Tracing.tracingComplete', r))

  await cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,toplevel,v8.execute,blink.user_timing',
    transferMode: 'ReportEvents',
  })
  // Frame times in the page while the answer streams; a mark ties the page clock to the trace's.
  await page.evaluate(() => {
    const w = window
    w.__benchFrames = []
    const tick = (t) => {
      w.__benchFrames.push(t)
      if (w.__benchFramesOn) requestAnimationFrame(tick)
    }
    w.__benchFramesOn = true
    requestAnimationFrame(tick)
    w.__benchSync = performance.mark('bench-sync').startTime
  })
  const started = Date.now()
  await page.locator('[data-testid="composer-input"]').fill(STREAM_PROMPT)
  await page.locator('[data-testid="send-button"]').click()
  await page.locator('.msg-item[data-role="assistant"]').last().locator('.markdown-body').first().waitFor({ timeout: 20000 })
  await page.locator('[data-testid="send-button"]').waitFor({ timeout: 60000 })
  const seconds = (Date.now() - started) / 1000
  await cdp.send('Tracing.end')
  await traced
  const { frameTimes, sync } = await page.evaluate(() => {
    window.__benchFramesOn = false
    return { frameTimes: window.__benchFrames, sync: window.__benchSync }
  })
  const mark = events.find((e) => e.name === 'bench-sync')
  const toTrace = (t) => (mark ? mark.ts + (t - sync) * 1000 : NaN)
  await cdp.detach()
  const { messages } = await rpc(page, 'messages.list', { chatId })
  const streamed = messages.at(-1)
  // The pinned message: the sent one should sit at the top of the view while the answer grows.
  const pinned = await page.evaluate(() => {
    const view = document.querySelector('[data-testid="msg-viewport"]')
    const users = document.querySelectorAll('.msg-item[data-role="user"]')
    const user = users[users.length - 1]
    if (!view || !user) return null
    return Math.round(user.getBoundingClientRect().top - view.getBoundingClientRect().top)
  })
  const tasks = tasksFromTrace(events)
  const frames = frameTimes.slice(1).map((t, i) => t - frameTimes[i])
  const perFrame = mark ? scriptPerFrame(tasks, frameTimes.map(toTrace)) : []
  return { tasks, frames, perFrame, seconds, length: String(streamed?.content ?? '').length, status: streamed?.status, pinned }
}

// ---- main ----------------------------------------------------------------------------------

async function main() {
  console.log(`load before: ${load()}`)
  const cloud = await fakeCloud()
  let dataDir
  if (KEEP) {
    dataDir = path.resolve(KEEP)
    await mkdir(dataDir, { recursive: true })
  }
  const marker = dataDir ? path.join(dataDir, 'bench-long-chat.json') : ''
  const reuse = marker && existsSync(marker)
  // A reused directory keeps its provider: point it at this run's fake service.
  const server = await startServer({ dataDir })
  const browser = await launchBrowser()
  const { page, context } = browser
  try {
    await openApp(page, server)
    let chatId
    if (reuse) {
      chatId = JSON.parse(await readFile(marker, 'utf8')).chatId
      const { providers } = await rpc(page, 'providers.list', {})
      const bench = providers.find((p) => (p.displayName ?? p.name) === 'Bench')
      await rpc(page, 'providers.update', { key: bench.key, changes: { baseUrl: `${cloud.url}/v1` } })
      console.log(`reusing ${dataDir}`)
    } else {
      chatId = await seed(page, cloud.url)
      if (marker) await writeFile(marker, JSON.stringify({ chatId }))
    }
    const { messages } = await rpc(page, 'messages.list', { chatId })
    const lastId = messages.at(-1).id
    console.log(`conversation: ${messages.length} messages, ${(JSON.stringify(messages).length / 1e6).toFixed(2)} MB as JSON`)

    // (a) opening, each from a fresh page on the new-chat screen. Large frames from the core are
    // timed, to tell the core's delivery of the list from the interface's own work.
    await page.addInitScript(() => {
      const frames = (window.__benchBigFrames = [])
      const Socket = window.WebSocket
      window.WebSocket = class extends Socket {
        constructor(...a) {
          super(...a)
          this.addEventListener('message', (ev) => {
            if (typeof ev.data === 'string' && ev.data.length > 100000) frames.push(performance.now())
          })
        }
      }
    })
    const opens = []
    for (let i = 0; i < RUNS; i++) {
      // A new document every run (going to the same address with only a new hash would not load one).
      await page.goto(server.origin + '/#/', { waitUntil: 'load' })
      await page.reload({ waitUntil: 'load' })
      await waitForMount(page)
      await page.waitForSelector('[data-screen="new-chat"]')
      await page.waitForTimeout(800)
      const r = await openOnce(page, chatId, lastId)
      opens.push(r)
      console.log(
        `  open ${i + 1}: ${ms(r.ms)} (whole list from the core at ${ms(r.listAt)}; long tasks before ${ms(r.longBefore)}, longest ${ms(r.maxBefore)}; ` +
          `next 2 s ${ms(r.longAfter)}, longest ${ms(r.maxAfter)}; ${r.shown} messages in the DOM)`,
      )
    }
    const o = stats(opens.map((r) => r.ms))
    const core = stats(opens.map((r) => r.listAt))
    const own = stats(opens.map((r) => r.ms - r.listAt))
    const loadDuringOpen = load()
    if (OPEN_ONLY) {
      console.log('')
      console.log(`(a) open chat:       median ${ms(o.median)}, worst ${ms(o.max)}, best ${ms(o.min)} over ${o.n} runs; first list after median ${ms(core.median)}, interface work after it median ${ms(own.median)}`)
      console.log(`load during opening: ${loadDuringOpen}`)
      if (process.env.BENCH_JSON) await writeFile(process.env.BENCH_JSON, JSON.stringify({ opens }, null, 2))
      return
    }

    // (b) streaming into the open conversation.
    await page.goto(server.origin + `/#/chat/${chatId}`, { waitUntil: 'load' })
    await page.reload({ waitUntil: 'load' })
    await waitForMount(page)
    await page.locator(`[data-message-id="${lastId}"]`).waitFor({ timeout: 20000 })
    await page.waitForTimeout(2500)
    const s = await streamOnce(context, page, chatId)
    const busy = s.tasks.filter((t) => t.total > 0.05)
    const script = stats(busy.map((t) => t.script))
    const total = stats(busy.map((t) => t.total))
    const frames = stats(s.frames)
    const perFrame = stats(s.perFrame)
    const over16 = busy.filter((t) => t.script > 16).length
    const framesOver16 = s.perFrame.filter((v) => v > 16).length

    console.log('')
    console.log('== Long conversation: report')
    console.log(`messages:            ${messages.length}`)
    console.log(`(a) open chat:       median ${ms(o.median)}, worst ${ms(o.max)}, best ${ms(o.min)} over ${o.n} runs (target: median < 250 ms)`)
    console.log(`    of which:        the core's whole list arrives after median ${ms(core.median)} (worst ${ms(core.max)}); interface work after it median ${ms(own.median)} (worst ${ms(own.max)})`)
    console.log(`(b) streaming:       ${s.seconds.toFixed(1)} s, ${STREAM_CHUNKS} chunks every ${CHUNK_MS} ms, answer ${s.length} chars, status ${s.status}`)
    console.log(`    script per frame: p50 ${ms(perFrame.p50)}, p95 ${ms(perFrame.p95)}, max ${ms(perFrame.max)} over ${perFrame.n} frames; ${framesOver16} over 16 ms (target < 16 ms)`)
    console.log(`    script per task: p50 ${ms(script.p50)}, p95 ${ms(script.p95)}, max ${ms(script.max)} over ${script.n} tasks; ${over16} over 16 ms`)
    console.log(`    task total:      p50 ${ms(total.p50)}, p95 ${ms(total.p95)}, max ${ms(total.max)} (script, style, layout, paint)`)
    console.log(`    frame interval:  p50 ${ms(frames.p50)}, p95 ${ms(frames.p95)}, max ${ms(frames.max)} over ${frames.n} frames`)
    console.log(`    sent message top: ${s.pinned} px from the top of the view after the answer`)
    console.log(`load during opening: ${loadDuringOpen}`)
    console.log(`load after:          ${load()}`)
    if (process.env.BENCH_JSON) await writeFile(process.env.BENCH_JSON, JSON.stringify({ opens, stream: { perFrame, script, total, frames, over16, framesOver16 } }, null, 2))
  } finally {
    await browser.close()
    await server.stop()
    await cloud.close()
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
