#!/usr/bin/env node
// Memory of the desktop window's whole process tree (program, WebKit's web and network
// processes) against the smallest WebKitGTK program showing a small page, in the same run,
// under one Xvfb. Each program runs alone; its tree is measured SETTLE_S seconds after start,
// as proportional set size (PSS) from /proc/PID/smaps_rollup.
//
//   scripts/build.sh                                  # builds window_floor and window_probe
//   ZENTROVA_BIN=build/zentrova node bench/ui/long_chat.mjs --keep-data /tmp/zv-long --runs 1 --chunks 10
//   node bench/window/window_weight.mjs [--build build] [--long-data /tmp/zv-long] [--runs 3]
//
// Rows: the floor with the web view's defaults and with acceleration policy "never"; the real
// program with empty data (measured SETTLE_S after start); Zentrova's window through
// window_probe, which starts at a route and says when the page has settled, with empty data and,
// with --long-data, on the 2,000-message conversation that long_chat.mjs seeded.
// Target: Zentrova's tree at most 1.15 times the floor's.
//
// For comparison the last lines give `zentrova serve`: the core's PSS with one Chromium tab
// open on it (empty data, and the long conversation when given), and that tab's renderer.
import { spawn } from 'node:child_process'
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { launchBrowser, openApp, startServer, waitForMount } from '../../tests/e2e/lib/harness.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback
}
const BUILD = path.resolve(option('--build', 'build'))
const LONG_DATA = option('--long-data', '')
const RUNS = Number(option('--runs', '3'))
const SETTLE_S = Number(option('--settle', '8'))

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function children() {
  const byParent = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!byParent.has(ppid)) byParent.set(ppid, [])
      byParent.get(ppid).push(Number(name))
    } catch {
      // gone meanwhile
    }
  }
  return byParent
}

function tree(root) {
  const byParent = children()
  const out = []
  const walk = (pid) => {
    out.push(pid)
    for (const child of byParent.get(pid) ?? []) walk(child)
  }
  walk(root)
  return out
}

function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))
    return m ? Number(m[1]) : 0
  } catch {
    return 0
  }
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
  } catch {
    return '?'
  }
}

// Groups a tree by role: the program itself, WebKit's web process, its network process, and
// helpers (the sandbox's bwrap and dbus proxies).
function measure(root) {
  const groups = { program: 0, web: 0, network: 0, other: 0 }
  for (const pid of tree(root)) {
    const name = comm(pid)
    const kb = pssKb(pid)
    if (pid === root) groups.program += kb
    else if (/WebKitWebProces/.test(name)) groups.web += kb
    else if (/WebKitNetworkPr/.test(name)) groups.network += kb
    else groups.other += kb
  }
  groups.total = groups.program + groups.web + groups.network + groups.other
  return groups
}

async function runOnce(command, argv, env) {
  const probe = command.endsWith('window_probe')
  const child = spawn(command, argv, { env: { ...process.env, ...env }, stdio: ['ignore', probe ? 'pipe' : 'ignore', 'ignore'], detached: true })
  if (probe) {
    // The probe says when the page shows what its route asks for; the settle time starts there.
    const line = await new Promise((resolve) => {
      let text = ''
      child.stdout.setEncoding('utf8')
      child.stdout.on('data', (d) => {
        text += d
        if (text.includes('\n')) resolve(text.trim())
      })
      setTimeout(() => resolve('timed out'), 120000)
    })
    if (!line.startsWith('ready')) console.log(`  (the page did not settle: ${line})`)
  }
  await sleep(SETTLE_S * 1000)
  const figures = measure(child.pid)
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    // already gone
  }
  await sleep(1500)
  try {
    process.kill(-child.pid, 'SIGKILL')
  } catch {
    // ended
  }
  return figures
}

async function startXvfb() {
  for (let n = 90; n < 120; n++) {
    if (existsSync(`/tmp/.X${n}-lock`)) continue
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], { stdio: 'ignore' })
    await sleep(1000)
    if (xvfb.exitCode === null) return { xvfb, display: `:${n}` }
  }
  throw new Error('no free display for Xvfb')
}

const mb = (kb) => (kb / 1024).toFixed(0).padStart(4) + ' MB'
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8')
  } catch {
    return ''
  }
}

function browserProcesses() {
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name) && /--user-data-dir=\S*zentrova-chromium-/.test(cmdline(name).replaceAll('\0', ' ')))
}

// `zentrova serve` with one headless Chromium tab on it: the core's PSS and the tab's renderer.
async function serveFigures(dataDir, route) {
  const server = await startServer({ dataDir })
  const before = new Set(browserProcesses())
  const browser = await launchBrowser()
  try {
    // Ours is the browser process that was not there before (tests may run browsers meanwhile).
    const root = browserProcesses().map(Number).find((pid) => !before.has(String(pid)) && !before.has(pid))
    await openApp(browser.page, server, route)
    await waitForMount(browser.page)
    await sleep(SETTLE_S * 1000)
    const renderers = root ? tree(root).filter((pid) => cmdline(pid).includes('--type=renderer')) : []
    return { core: pssKb(server.proc.pid), tab: renderers.reduce((sum, pid) => sum + pssKb(pid), 0) }
  } finally {
    await browser.close()
    await server.stop()
  }
}

async function main() {
  const { xvfb, display } = await startXvfb()
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'zv-weight-'))
  const rows = [
    { name: 'floor (web view defaults)', command: path.join(BUILD, 'window_floor'), argv: [] },
    { name: 'floor (acceleration "never")', command: path.join(BUILD, 'window_floor'), argv: ['--never'] },
    { name: 'zentrova program, empty data', command: path.join(BUILD, 'zentrova'), argv: [] },
    { name: 'Zentrova, empty data', command: path.join(BUILD, 'window_probe'), argv: ['--route', '/'] },
  ]
  if (LONG_DATA) {
    const { chatId } = JSON.parse(readFileSync(path.join(LONG_DATA, 'bench-long-chat.json'), 'utf8'))
    rows.push({ name: 'Zentrova, 2,000-message chat open', command: path.join(BUILD, 'window_probe'), argv: ['--route', `/chat/${chatId}`], copy: LONG_DATA })
  }
  const results = new Map(rows.map((r) => [r.name, []]))
  try {
    // Turn about, so drift in the machine's state touches every row alike.
    for (let run = 0; run < RUNS; run++) {
      for (const row of rows) {
        const data = path.join(scratch, `data-${run}-${results.get(row.name).length}`)
        if (row.copy) cpSync(row.copy, data, { recursive: true })
        const argv = row.command.endsWith('window_probe') ? ['--data-dir', data, ...row.argv] : row.argv
        const env = { DISPLAY: display, ZENTROVA_DATA_DIR: data }
        const figures = await runOnce(row.command, argv, env)
        results.get(row.name).push(figures)
        console.log(`run ${run + 1} ${row.name}: program ${mb(figures.program)}, web ${mb(figures.web)}, network ${mb(figures.network)}, other ${mb(figures.other)}, total ${mb(figures.total)}`)
      }
    }
  } finally {
    xvfb.kill('SIGTERM')
    rmSync(scratch, { recursive: true, force: true })
  }
  const serveRows = [['serve, empty data', null, '/']]
  if (LONG_DATA) {
    const { chatId } = JSON.parse(readFileSync(path.join(LONG_DATA, 'bench-long-chat.json'), 'utf8'))
    serveRows.push(['serve, 2,000-message chat open', LONG_DATA, `/chat/${chatId}`])
  }
  const serve = []
  for (const [name, source, route] of serveRows) {
    const data = mkdtempSync(path.join(os.tmpdir(), 'zv-weight-serve-'))
    if (source) cpSync(source, data, { recursive: true })
    serve.push([name, await serveFigures(data, route)])
    rmSync(data, { recursive: true, force: true })
  }
  console.log('\nmedians (PSS):')
  const floor = median(results.get(rows[0].name).map((f) => f.total))
  for (const row of rows) {
    const figures = results.get(row.name)
    const pick = (k) => median(figures.map((f) => f[k]))
    console.log(
      `  ${row.name.padEnd(36)} program ${mb(pick('program'))}  web ${mb(pick('web'))}  network ${mb(pick('network'))}  other ${mb(pick('other'))}  total ${mb(pick('total'))}  ${(pick('total') / floor).toFixed(2)}x floor`,
    )
  }
  for (const [name, f] of serve) console.log(`  ${name.padEnd(36)} core ${mb(f.core)}  Chromium tab renderer ${mb(f.tab)}`)
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
