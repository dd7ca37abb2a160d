// Contract tests run the page's stores and screens against the real core: `zentrova serve` on
// loopback with a fresh data directory and its own token, reached over the page's own WebSocket
// transport. The rules they check (turn grouping, versions, undo, provider endpoints, model
// capabilities) are thus the core's own, not a re-implementation. It builds nothing: point
// ZENTROVA_BIN at the program (default: build/zentrova of this repository).
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll } from 'vitest'
import WebSocket from 'ws'
import { BridgeClient, setBridge } from '../../src/bridge'
import { WebSocketTransport, type WebSocketLike } from '../../src/bridge/transport'
import { initLocale } from '../../src/i18n'
import { kv } from '../../src/lib/kv'
import { loadSettings } from '../../src/stores/settings'

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')

export interface RealCore {
  client: BridgeClient
  dataDir: string
  /** A bridge call whose answer must be a result (not a protocol error). */
  call<T = any>(method: string, params?: unknown): Promise<T>
  stop(): Promise<void>
}

/** Starts the program in serve mode and connects the page's bridge to it, with a fresh Pinia. */
export async function startRealCore(timeoutMs = 30000): Promise<RealCore> {
  const bin = path.resolve(process.env.ZENTROVA_BIN || path.join(repoRoot, 'build', 'zentrova'))
  const dataDir = mkdtempSync(path.join(tmpdir(), 'zentrova-contract-'))
  const token = randomBytes(24).toString('hex')
  const proc = spawn(bin, ['serve', '--port', '0', '--data-dir', dataDir, '--token', token], { stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  proc.stderr.setEncoding('utf8').on('data', (d: string) => (output += d))
  const address = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => fail(`no address line within ${timeoutMs} ms`), timeoutMs)
    function fail(why: string) {
      clearTimeout(timer)
      proc.kill('SIGKILL')
      reject(new Error(`${bin} serve: ${why}\n--- output ---\n${output}`))
    }
    proc.on('error', (e) => fail(e.message))
    proc.on('exit', (code, signal) => fail(`exited early (code ${code}, signal ${signal})`))
    proc.stdout.setEncoding('utf8').on('data', (d: string) => {
      output += d
      const m = output.match(/Zentrova serving at (http:\/\/\S+)/)
      if (!m) return
      clearTimeout(timer)
      proc.removeAllListeners('exit')
      proc.removeAllListeners('error')
      resolve(m[1])
    })
  })

  // A token in the Authorization header signs this client in; no browser Origin is involved.
  const transport = new WebSocketTransport({
    url: `ws://${new URL(address).host}/rpc`,
    createSocket: (url) => new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } }) as unknown as WebSocketLike,
    probeRefused: async () => false,
  })
  const client = new BridgeClient(transport)
  client.start()
  setBridge(client)
  await kv.load(client)
  await loadSettings()
  setActivePinia(createPinia())

  async function stop() {
    transport.close()
    setBridge(null)
    // Polled rather than awaited on 'exit', which was seen not to fire in every runner.
    const gone = () => proc.exitCode !== null || proc.signalCode !== null
    if (!gone()) {
      proc.kill('SIGTERM')
      const deadline = Date.now() + 10000
      while (!gone()) {
        if (Date.now() > deadline) proc.kill('SIGKILL')
        await new Promise((r) => setTimeout(r, 25))
      }
    }
    rmSync(dataDir, { recursive: true, force: true })
  }
  return { client, dataDir, call: (method, params) => client.call(method, params), stop }
}

export interface FakeModelService {
  url: string
  /** The request bodies it received, in order. */
  requests: any[]
  close(): Promise<void>
}

/** Words the answer to the n-th request; a promise holds the answer back until it settles. */
export type AnswerFn = (body: any, n: number) => string | Promise<string>

/**
 * An OpenAI-compatible chat-completions service on loopback that streams `answer(body)` (by
 * default "Answer N" for the N-th request) and lists `models`.
 */
export async function fakeModelService(models: string[], answer?: AnswerFn): Promise<FakeModelService> {
  const requests: any[] = []
  const server: Server = createServer((req, res) => {
    let text = ''
    req.setEncoding('utf8').on('data', (d: string) => (text += d))
    req.on('end', async () => {
      if (req.method === 'GET' && req.url?.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }))
        return
      }
      const body = text ? JSON.parse(text) : {}
      requests.push(body)
      const content = answer ? await answer(body, requests.length) : `Answer ${requests.length}`
      const chunk = (delta: object, finish: string | null) =>
        `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 0, model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`
      if (body.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' })
        res.end(chunk({ role: 'assistant', content }, null) + chunk({}, 'stop') + 'data: [DONE]\n\n')
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ id: 'c', object: 'chat.completion', created: 0, model: body.model, choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] }))
      }
    })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    // The core keeps its connections alive; close them too, or close() waits for them.
    close: () =>
      new Promise<void>((r) => {
        server.close(() => r())
        server.closeAllConnections()
      }),
  }
}

/** Adds an OpenAI-compatible provider at `service`, switches it on and makes `model` current. Returns its key. */
export async function useFakeProvider(core: RealCore, service: FakeModelService, model: string): Promise<string> {
  const added = await core.call('providers.add', { name: 'Fake Cloud', providerType: 'openai', baseUrl: `${service.url}/v1`, apiKey: 'sk-contract' })
  if (!added.success) throw new Error(`providers.add: ${added.error}`)
  await core.call('providers.addModel', { key: added.key, model })
  await core.call('providers.setActive', { key: added.key, active: true })
  await core.call('selection.set', { provider: added.key, model })
  return added.key
}

/** Sends `text` in the chat and waits until its answer is complete; returns the chat's messages. */
export async function sendAndWait(core: RealCore, chatId: string, text: string): Promise<any[]> {
  const sent = await core.call('chat.send', { chatId, prompt: text })
  if (!sent.success) throw new Error(`chat.send: ${sent.error}`)
  return waitForMessages(core, chatId, (list) => {
    const last = list.at(-1)
    return list.some((m) => m.role === 'user' && m.content === text) && last?.role === 'assistant' && last.status === 'completed'
  })
}

/** Polls the chat's stored messages until `ready` holds (the core answers runs on its own time). */
export async function waitForMessages(core: RealCore, chatId: string, ready: (list: any[]) => boolean, timeoutMs = 30000): Promise<any[]> {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const res = await core.call('messages.list', { chatId })
    const list: any[] = res?.messages ?? []
    if (ready(list)) return list
    if (Date.now() > deadline) throw new Error(`messages of ${chatId} never got ready: ${JSON.stringify(list)}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

export interface ContractSetup {
  core: RealCore
  service: FakeModelService
}

/**
 * A test file's core and model service: started before its tests (interface in English), stopped
 * after them. With `model`, the service's model "m1" is current and titles are off, so every
 * request the service sees is an answer, numbered in order. `answer` words the answers.
 */
export function useContractCore(options: { model?: boolean; answer?: AnswerFn } = {}): ContractSetup {
  const setup = {} as ContractSetup
  beforeAll(async () => {
    setup.service = await fakeModelService(['m1'], options.answer)
    setup.core = await startRealCore()
    initLocale('en-US')
    if (!options.model) return
    await setup.core.call('settings.set', { key: 'enableAiSummary', value: false })
    await useFakeProvider(setup.core, setup.service, 'm1')
  })
  afterAll(async () => {
    await setup.core?.stop()
    await setup.service?.close()
  })
  return setup
}
