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
// --timeline runs only Zentrova's window and prints, per run and as medians, where the time from
// navigation start to the first paint went (document, scripts, the page's marks, resources).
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
const TIMELINE = args.includes('--timeline')

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// Starts the program and resolves with milliseconds from start to its first paint, and from
// start to the page's navigation (the program and WebKit's processes starting).
async function runOnce(command, argv, report = 'paint') {
  const started = Date.now()
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'ignore'], detached: true })
  const exited = new Promise((resolve) => child.on('exit', resolve))
  const line = await new Promise((resolve) => {
    let text = ''
    child.stdout.setEncoding('utf8')
    child.stdout.on('data', (d) => {
      text += d
      const m = new RegExp(`^${report} (.*)$`, 'm').exec(text)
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
  if (report !== 'paint') return line
  let times = null
  try {
    times = JSON.parse(line)
  } catch {
    // reported below
  }
  if (!Array.isArray(times) || !(times[1] > 0)) throw new Error(`${path.basename(command)} did not report a paint: ${line}`)
  return { paint: Math.round(times[1] - started), navigation: Math.round(times[0] - started) }
}

async function timeline() {
  const data = mkdtempSync(path.join(os.tmpdir(), 'zv-paint-'))
  const command = path.join(BUILD, 'window_probe')
  const argv = ['--data-dir', data, '--timeline']
  const runs = []
  try {
    await runOnce(command, argv, 'timeline')
    for (let run = 0; run < RUNS; run++) {
      const t = JSON.parse(await runOnce(command, argv, 'timeline'))
      runs.push(t)
      const { origin, resources, ...marks } = t
      console.log(`run ${run + 1}: ${JSON.stringify(marks)}`)
      console.log(`  resources: ${resources.join(', ')}`)
    }
  } finally {
    rmSync(data, { recursive: true, force: true })
  }
  console.log(`\nmedians, ms after navigation start (load average ${os.loadavg()[0].toFixed(1)}):`)
  const names = Object.keys(runs[0]).filter((k) => k !== 'origin' && k !== 'resources')
  const rows = names.map((k) => [k, median(runs.map((t) => t[k]).filter((v) => typeof v === 'number'))])
  for (const [k, v] of rows.sort((a, b) => a[1] - b[1])) console.log(`  ${k.padEnd(28)} ${String(v).padStart(6)}`)
}

async function main() {
  if (TIMELINE) return timeline()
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
