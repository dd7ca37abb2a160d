#!/usr/bin/env node
// Start to first painted page: Zentrova's desktop window against the smallest WebKitGTK
// program showing a small page, turn about in one run under one Xvfb. Each program is
// started alone and says when its page first painted content (the page's
// first-contentful-paint entry); the figure is that moment less the moment it was started.
//
//   scripts/build.sh                                  # builds window_floor and window_probe
//   xvfb-run -a node bench/window/window_paint.mjs [--build build] [--runs 7] [--baseline OTHER/window_probe]
//
// --baseline adds the window_probe of another build (one that knows --paint) as a third row.
//
// Zentrova runs through window_probe (the program's own window code) on one data directory
// that a first, uncounted start has created, as a user's second and later starts find it.
// Target: Zentrova at most 1.15 times the floor (medians).
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback
}
const BUILD = path.resolve(option('--build', 'build'))
const RUNS = Number(option('--runs', '7'))
const BASELINE = option('--baseline', '')

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// Starts the program and resolves with milliseconds from start to its first paint, and from
// start to the page's navigation (the program and WebKit's processes starting).
async function runOnce(command, argv) {
  const started = Date.now()
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'ignore'], detached: true })
  const exited = new Promise((resolve) => child.on('exit', resolve))
  const line = await new Promise((resolve) => {
    let text = ''
    child.stdout.setEncoding('utf8')
    child.stdout.on('data', (d) => {
      text += d
      const m = /^paint (.*)$/m.exec(text)
      if (m) resolve(m[1])
    })
    child.on('exit', () => resolve('exited'))
    setTimeout(() => resolve('timed out'), 120000)
  })
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    // already gone
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL')
    } catch {
      // ended
    }
  }, 5000)
  await exited
  clearTimeout(timer)
  await sleep(500)  // WebKit's helper processes leave with their parent
  let times = null
  try {
    times = JSON.parse(line)
  } catch {
    // reported below
  }
  if (!Array.isArray(times) || !(times[1] > 0)) throw new Error(`${path.basename(command)} did not report a paint: ${line}`)
  return { paint: Math.round(times[1] - started), navigation: Math.round(times[0] - started) }
}

async function main() {
  const data = mkdtempSync(path.join(os.tmpdir(), 'zv-paint-'))
  const rows = [
    { name: 'floor (smallest WebKitGTK window)', command: path.join(BUILD, 'window_floor'), argv: ['--paint'] },
    { name: 'Zentrova window, empty data', command: path.join(BUILD, 'window_probe'), argv: ['--data-dir', data, '--paint'] },
  ]
  if (BASELINE) rows.push({ name: 'baseline build, empty data', command: path.resolve(BASELINE), argv: ['--data-dir', data, '--paint'] })
  const results = new Map(rows.map((r) => [r.name, []]))
  try {
    for (const row of rows) await runOnce(row.command, row.argv)  // warm-up, creates the data
    for (let run = 0; run < RUNS; run++) {
      for (const row of rows) {
        const t = await runOnce(row.command, row.argv)
        results.get(row.name).push(t)
        console.log(`run ${run + 1} ${row.name}: first paint ${t.paint} ms (navigation at ${t.navigation} ms)`)
      }
    }
  } finally {
    rmSync(data, { recursive: true, force: true })
  }
  const floor = median(results.get(rows[0].name).map((t) => t.paint))
  console.log(`\nmedians, start to first paint (load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores):`)
  for (const row of rows) {
    const m = median(results.get(row.name).map((t) => t.paint))
    const page = median(results.get(row.name).map((t) => t.paint - t.navigation))
    console.log(`  ${row.name.padEnd(36)} ${String(m).padStart(6)} ms  ${(m / floor).toFixed(2)}x floor  (navigation to paint ${page} ms)`)
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
