#!/usr/bin/env node
// First screen of a long chat in the page: in Debian's chromium against the real
// `zentrova serve`, the time from sending `messages.subscribe` on a WebSocket of the page
// until the newest messages (the partial first screen) have arrived in it, and until the
// whole list has, at 500, 5,000 and 50,000 messages. Target: first screen at most 10 ms at
// every size.
//
// The conversations are written into fresh data directories by the C++ benchmark binary
// (`first_screen_bench --seed DIR N`, built with the benchmarks).
//
//   cd tests/e2e && npm ci --ignore-scripts && cd ../..
//   ZENTROVA_BIN=build/zentrova node bench/ui/first_screen.mjs [--runs 9] [--sizes 500,5000,50000] [--same-page]
//
// Each run opens the chat from a freshly loaded page; --same-page subscribes again and again on
// one page, right after the previous whole list arrived (switching between long chats).
// The floor: on the same socket, just before, the round trip of a call that does no work
// (`app.info`), so a loaded machine's share of the figure shows.
import { execFileSync } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { launchBrowser, openApp, repoRoot, startServer, waitForMount } from '../../tests/e2e/lib/harness.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback
}
const RUNS = Number(option('--runs', '9'))
const SIZES = option('--sizes', '500,5000,50000').split(',').map(Number)
const SAME_PAGE = args.includes('--same-page')
const SEEDER = process.env.ZV_BENCH_SEEDER || path.join(repoRoot, 'build', 'first_screen_bench')
const CHAT = 'bench-chat'

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]
const load = () => execFileSync('uptime', { encoding: 'utf8' }).trim()

/** In the page: subscribe `runs` times on one fresh WebSocket, timing each. */
function measureInPage(page, runs) {
  return page.evaluate(
    ([chatId, n]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/rpc`)
        const out = []
        let id = 0
        let t0 = 0
        let first = -1
        let subscription = null
        let floor = -1
        const next = () => {
          if (out.length === n) {
            ws.close()
            return resolve(out)
          }
          first = -1
          t0 = performance.now()
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: ++id, method: 'messages.subscribe', params: { chatId } }))
        }
        ws.onopen = () => {
          t0 = performance.now()
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: 'floor', method: 'app.info' }))
        }
        ws.onerror = () => reject(new Error('WebSocket failed'))
        ws.onmessage = (ev) => {
          const frame = JSON.parse(ev.data)
          if (frame.id === 'floor') {
            floor = performance.now() - t0
            return next()
          }
          if (frame.method !== 'messages.changed' || !frame.params.reset) return
          const now = performance.now()
          if (first < 0) first = now - t0
          if (frame.params.partial) return
          subscription = frame.params.subscription
          out.push({ firstScreen: first, wholeList: now - t0, floor, rows: frame.params.rows.length, bytes: ev.data.length })
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: ++id, method: 'messages.unsubscribe', params: { subscription } }))
          setTimeout(next, 50)
        }
      }),
    [CHAT, runs],
  )
}

const browser = await launchBrowser()
try {
  console.log(`load before: ${load()}`)
  for (const size of SIZES) {
    const dataDir = await mkdtemp(path.join(tmpdir(), 'zv-first-screen-'))
    try {
      execFileSync(SEEDER, ['--seed', dataDir, String(size)], { stdio: 'inherit' })
      const server = await startServer({ dataDir })
      try {
        await openApp(browser.page, server)
        let runs = []
        if (SAME_PAGE) {
          runs = await measureInPage(browser.page, RUNS)
        } else {
          // Each opening from a freshly loaded, settled page, as a user opens a chat; on one
          // page the browser is still digesting the previous whole list (tens of MB at 50,000).
          for (let i = 0; i < RUNS; i++) {
            await browser.page.reload({ waitUntil: 'load' })
            await waitForMount(browser.page)
            await browser.page.waitForTimeout(500)
            runs.push(...(await measureInPage(browser.page, 1)))
          }
        }
        const first = median(runs.map((r) => r.firstScreen))
        const whole = median(runs.map((r) => r.wholeList))
        const floor = median(runs.map((r) => r.floor))
        console.log(
          `${String(size).padStart(6)} messages: first screen ${first.toFixed(1)} ms (worst ${Math.max(...runs.map((r) => r.firstScreen)).toFixed(1)}), ` +
            `whole list ${whole.toFixed(1)} ms, ${(runs[0].bytes / 1048576).toFixed(1)} MB frame, ${runs[0].rows} rows; ` +
            `floor (app.info round trip) ${floor.toFixed(1)} ms`,
        )
      } finally {
        await server.stop()
      }
    } finally {
      await rm(dataDir, { recursive: true, force: true })
    }
  }
  console.log(`load after: ${load()}`)
} finally {
  await browser.close()
}
