// End-to-end harness: starts `zentrova serve` on a temporary data directory and drives
// Debian's chromium through playwright-core. It builds nothing; point ZENTROVA_BIN at the
// program (default: build/zentrova of this repository).
//
// ZENTROVA_E2E_URL, when set, skips starting the program and uses an already running
// server at that address instead (for example the interface's dev server with its fake core).
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const repoRoot = path.resolve(here, '../../..')
export const artefactsDir = path.resolve(here, '../artefacts')

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

function programPath() {
  const bin = process.env.ZENTROVA_BIN || path.join(repoRoot, 'build', 'zentrova')
  return path.resolve(bin)
}

/**
 * Starts `zentrova serve` (on `port`, 0: any free one) and resolves once it prints its address.
 * Returns { url (with ?token=), origin, token, dataDir, proc, output(), stop() }.
 */
export async function startServer({ dataDir, token = randomBytes(24).toString('hex'), port = 0, tokenVia = 'option', env = {}, timeoutMs = 20000 } = {}) {
  if (process.env.ZENTROVA_E2E_URL) {
    const url = new URL(process.env.ZENTROVA_E2E_URL)
    return { url: url.href, origin: url.origin, token: '', dataDir: null, proc: null, output: () => '', stop: async () => {} }
  }
  const ownDir = !dataDir
  dataDir ??= await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-'))
  const bin = programPath()
  // The token reaches the program as an option, through ZENTROVA_TOKEN or in a file.
  const args = ['serve', '--port', String(port), '--data-dir', dataDir]
  const tokenEnv = {}
  if (tokenVia === 'option') args.push('--token', token)
  if (tokenVia === 'environment') tokenEnv.ZENTROVA_TOKEN = token
  if (tokenVia === 'file') {
    const file = path.join(dataDir, 'serve-token')
    await writeFile(file, token + '\n', { mode: 0o600 })
    args.push('--token-file', file)
  }
  const proc = spawn(bin, args, {
    env: { ...process.env, ...tokenEnv, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let out = ''
  proc.stdout.setEncoding('utf8')
  proc.stderr.setEncoding('utf8')
  proc.stderr.on('data', (d) => (out += d))

  const address = await new Promise((resolve, reject) => {
    let buffered = ''
    const timer = setTimeout(() => fail(new Error(`no address line within ${timeoutMs} ms`)), timeoutMs)
    function fail(err) {
      clearTimeout(timer)
      proc.kill('SIGKILL')
      reject(new Error(`${bin} serve: ${err.message}\n--- output ---\n${out}`))
    }
    proc.on('error', fail)
    proc.on('exit', (code, signal) => fail(new Error(`exited early (code ${code}, signal ${signal})`)))
    proc.stdout.on('data', (d) => {
      out += d
      buffered += d
      const m = buffered.match(/Zentrova serving at (http:\/\/\S+)/)
      if (m) {
        clearTimeout(timer)
        proc.removeAllListeners('exit')
        proc.removeAllListeners('error')
        resolve(m[1])
      }
    })
  })
  proc.stdout.on('data', () => {}) // keep draining

  const url = new URL(address)
  let stopped = false
  async function stop() {
    if (stopped) return
    stopped = true
    const gone = () => proc.exitCode !== null || proc.signalCode !== null
    if (!gone()) {
      proc.kill('SIGTERM')
      const deadline = Date.now() + 5000
      // Polled: with playwright-core loaded, the child's 'exit' listeners were seen not to fire.
      while (!gone()) {
        if (Date.now() > deadline) proc.kill('SIGKILL')
        await new Promise((r) => setTimeout(r, 25))
      }
    }
    if (ownDir) await rm(dataDir, { recursive: true, force: true })
  }
  return { url: url.href, origin: url.origin, token, dataDir, proc, output: () => out, stop }
}

/** A fresh headless chromium profile. Returns { context, page, consoleLines, close() }. */
export async function launchBrowser({ viewport = { width: 1200, height: 800 } } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'zentrova-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
  })
  const page = context.pages()[0] ?? (await context.newPage())
  const consoleLines = []
  const watch = (p) => {
    p.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
    p.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`))
  }
  watch(page)
  context.on('page', watch)
  async function close() {
    await context.close().catch(() => {})
    await rm(profile, { recursive: true, force: true })
  }
  return { context, page, consoleLines, close }
}

/**
 * Opens the interface. The first visit uses the printed address with its token (the server
 * answers with the session cookie); `route` is then a hash path such as "/setting".
 */
export async function openApp(page, server, route = '/') {
  await page.goto(server.url, { waitUntil: 'load' })
  await waitForMount(page)
  if (route !== '/') await goRoute(page, route)
  return page
}

/**
 * Marks first-run onboarding as done (through the core, so every open tab follows) and waits
 * for its dialog to go away. For tests about something else on a fresh data directory.
 */
export async function completeOnboarding(page) {
  for (const [key, value] of [
    ['onboarding/hasCompletedOnboarding', 'true'],
    ['onboarding/currentStep', 'complete'],
    ['onboarding/showOnboardingDialog', 'false'],
  ]) {
    const answer = await bridgeCall(page, 'kv.set', { key, value })
    if (answer.error) throw new Error(`kv.set ${key}: ${answer.error.message}`)
  }
  await page.waitForSelector('[role="dialog"]', { state: 'detached', timeout: 5000 }).catch(() => {})
}

/** Another tab of the same browser profile: one more "window" of the program. */
export async function openTab(browser, server, route = '/') {
  const page = await browser.context.newPage()
  await page.goto(server.origin + '/#' + route, { waitUntil: 'load' })
  await waitForMount(page)
  return page
}

export async function waitForMount(page, timeout = 15000) {
  await page.waitForSelector('#app .app-layout', { timeout })
}

/** Navigates inside the app by hash and waits for the router to settle. */
export async function goRoute(page, route) {
  await page.evaluate((r) => {
    location.hash = '#' + r
  }, route)
  await page.waitForFunction((r) => decodeURIComponent(location.hash.slice(1)).startsWith(r.split('?')[0].replace(/\/$/, '') || '/'), route)
}

export function currentRoute(page) {
  return page.evaluate(() => location.hash.replace(/^#/, '') || '/')
}

export async function screenshot(page, name) {
  await mkdir(artefactsDir, { recursive: true })
  const file = path.join(artefactsDir, `${name}.png`)
  await page.screenshot({ path: file })
  return file
}

/** Drags the sidebar's resize handle to the window x coordinate `x`. */
export async function dragSidebarTo(page, x) {
  const handle = page.locator('[data-testid="sidebar-resize-handle"]')
  const box = await handle.boundingBox()
  if (!box) throw new Error('resize handle not visible')
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  await page.mouse.down()
  await page.mouse.move(x, box.y + box.height / 2, { steps: 5 })
  await page.mouse.up()
}

export async function sidebarWidth(page) {
  return page.locator('[data-testid="chat-sidebar"]').evaluate((el) => Math.round(el.getBoundingClientRect().width))
}

/**
 * Calls a bridge method over a WebSocket of its own, opened from the page (so the session
 * cookie authenticates it). Resolves with the JSON-RPC answer frame.
 */
export function bridgeCall(page, method, params) {
  return page.evaluate(
    ([m, p]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/rpc`)
        const timer = setTimeout(() => reject(new Error(`${m}: no answer`)), 10000)
        ws.onopen = () => ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: m, params: p }))
        ws.onmessage = (ev) => {
          const frame = JSON.parse(ev.data)
          if (frame.id !== 1) return
          clearTimeout(timer)
          ws.close()
          resolve(frame)
        }
        ws.onerror = () => reject(new Error(`${m}: WebSocket failed`))
      }),
    [method, params ?? null],
  )
}
