// Where the page's time goes when a long conversation opens: a Chromium CPU profile (over CDP)
// of switching from the new-chat screen to the conversation that long_chat.mjs seeded and kept,
// printed as a timeline of 50 ms steps (busiest script chunk in each) and the functions with the
// most time of their own. Build the interface with `minify: false` for readable names.
//
//   ZENTROVA_BIN=build/zentrova node bench/ui/long_chat.mjs --keep-data /tmp/zv-long-chat   # seeds once
//   ZENTROVA_BIN=build/zentrova node bench/ui/open_profile.mjs /tmp/zv-long-chat [runs]
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { launchBrowser, openApp, startServer, waitForMount } from '../../tests/e2e/lib/harness.mjs'
const dataDir = path.resolve(process.argv[2])
const { chatId } = JSON.parse(await readFile(path.join(dataDir, 'bench-long-chat.json'), 'utf8'))
const server = await startServer({ dataDir })
const { page, close } = await launchBrowser()
try {
  await openApp(page, server)
  for (let run = 0; run < Number(process.argv[3] ?? 2); run++) {
    await page.goto(server.origin + '/#/', { waitUntil: 'load' })
    await page.reload({ waitUntil: 'load' })
    await waitForMount(page)
    await page.waitForSelector('[data-screen="new-chat"]')
    await page.waitForTimeout(800)
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
    const t = await page.evaluate((id) => new Promise((resolve) => {
      const t0 = performance.now()
      location.hash = `#/chat/${id}`
      const check = () => {
        const n = document.querySelectorAll('[data-testid="msg-viewport"] .msg-item').length
        if (n > 0) return requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0))
        requestAnimationFrame(check)
      }
      requestAnimationFrame(check)
    }), chatId)
    await page.waitForTimeout(1500)
    const { profile } = await cdp.send('Profiler.stop')
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    const parent = new Map()
    for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
    const self = new Map(), total = new Map()
    const dt = profile.timeDeltas
    profile.samples.forEach((id, i) => {
      const ms = (dt[i + 1] ?? 0) / 1000
      const n = byId.get(id)
      const key = (n) => `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`
      self.set(key(n), (self.get(key(n)) ?? 0) + ms)
      const seen = new Set()
      for (let c = id; c !== undefined; c = parent.get(c)) {
        const k = key(byId.get(c))
        if (seen.has(k)) continue
        seen.add(k)
        total.set(k, (total.get(k) ?? 0) + ms)
      }
    })
    // Timeline: 50 ms buckets, each with its busiest entry points (the frame below the root) and leaf functions.
    let at = profile.startTime
    const buckets = new Map()
    const key2 = (n) => `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`
    profile.samples.forEach((id, i) => {
      at += dt[i] ?? 0
      const b = Math.floor((at - profile.startTime) / 50000)
      const chain = []
      for (let c = id; c !== undefined; c = parent.get(c)) chain.push(key2(byId.get(c)))
      const entry = chain.length >= 2 ? chain[chain.length - 2] : chain[0]
      const leaf = chain[0]
      const m = buckets.get(b) ?? new Map()
      const mid = (chain.slice(0, -1).find((k) => /\.js:/.test(k)) ?? entry).replace(/^.* ([A-Za-z]+)-[^ ]*:.*$/, "$1")
      m.set(mid, (m.get(mid) ?? 0) + (dt[i + 1] ?? 0) / 1000)
      buckets.set(b, m)
    })
    for (const [b, m] of [...buckets].sort((x, y) => x[0] - y[0])) {
      const busy = [...m].filter(([k]) => !/\(idle\)/.test(k)).sort((x, y) => y[1] - x[1])
      const sum = busy.reduce((s, x) => s + x[1], 0)
      if (sum < 5) continue
      console.log(`${String(b * 50).padStart(5)} ms busy ${sum.toFixed(0).padStart(3)}: ${busy.slice(0, 4).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(' | ')}`)
    }
    const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, 30).map(([k, v]) => `${v.toFixed(1).padStart(7)} ${k}`).join('\n')
    console.log(`run ${run}: first messages shown after ${t.toFixed(0)} ms\n-- self --\n${top(self)}`)
  }
} finally {
  await close?.()
  await server.stop()
}
