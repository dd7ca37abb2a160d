// A fake OpenAI-compatible model service on 127.0.0.1 for the chat tests.
//
// Streamed answers follow a script chosen by the request's last user message: `scripts[prompt]`
// is a queue whose last entry repeats. Anything else (the title request, say) gets `title`, as a
// JSON object when the request asks for one.
// A script entry holds `reasoning` and `content` pieces (a content piece `{ raw }` is sent as
// the event's data unchanged), `toolCalls` ([{ id, name, arguments }],
// streamed in fragments and finished with "tool_calls"), `delayMs` between pieces, and
// `check(body)`: a text it returns fails that request with HTTP 400 and is kept in `failures`,
// so a test can stop at once with the reason instead of waiting for an answer that never comes.
import { createServer } from 'node:http'

export function listen(handler) {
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

/** An address on 127.0.0.1 where nothing listens (for a provider that must stay silent). */
export async function unusedPort() {
  const probe = await listen((req, res) => res.end())
  await probe.close()
  return probe.url
}

export function readBody(req) {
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

export function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(body))
}

export function textOf(content) {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) return content.map((p) => p?.text ?? '').join('')
  return ''
}

export function lastUserText(body) {
  const users = (body.messages ?? []).filter((m) => m.role === 'user')
  return textOf(users.at(-1)?.content)
}

/** The function names a request offers the model. */
export function offeredTools(body) {
  return (body.tools ?? []).map((t) => t?.function?.name).filter(Boolean)
}

/**
 * Starts the service. Returns { url, close(), scripts, streams, requests, failures }: every
 * chat-completions body in `requests`, every streamed answer in `streams` with the pieces sent
 * and whether the client hung up.
 */
export async function fakeCloud({ apiKey, model, title = 'Fake generated title' }) {
  const scripts = new Map()
  const streams = []
  const requests = []
  const failures = []
  const srv = await listen(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    // apiKey null: a local server that asks for no key (and must not be sent an empty one).
    if (apiKey === null ? req.headers.authorization !== undefined : req.headers.authorization !== `Bearer ${apiKey}`)
      return json(res, 401, { error: { message: 'Incorrect API key provided', code: 'invalid_api_key' } })
    if (req.method === 'GET' && url.pathname === '/v1/models')
      return json(res, 200, { object: 'list', data: [{ id: model, object: 'model', owned_by: 'fake' }] })
    if (req.method !== 'POST' || url.pathname !== '/v1/chat/completions') return json(res, 404, { error: { message: 'not found' } })

    const body = await readBody(req)
    requests.push(body)
    const prompt = lastUserText(body)
    const queue = scripts.get(prompt)
    const script = queue ? (queue.length > 1 ? queue.shift() : queue[0]) : { content: [title] }
    const problem = script.check?.(body)
    if (problem) {
      failures.push(`${prompt}: ${problem}`)
      return json(res, 400, { error: { message: `fake service: ${problem}`, code: 'e2e_check_failed' } })
    }
    const base = { id: 'chatcmpl-e2e', created: Math.floor(Date.now() / 1000), model: body.model }
    if (!body.stream) {
      // A request for a JSON object (the conversation title) gets one.
      const text = (script.content ?? []).join('')
      const content = body.response_format?.type === 'json_object' ? JSON.stringify({ title: text }) : text
      return json(res, 200, {
        ...base,
        object: 'chat.completion',
        choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 },
      })
    }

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
    for (const piece of script.content ?? []) {
      if (record.hungUp) return
      await pause()
      // { raw } is sent as the event's data as it stands (a broken chunk, say).
      res.write(typeof piece === 'string' ? chunk({ content: piece }) : `data: ${piece.raw}\n\n`)
      record.sent++
    }
    const calls = script.toolCalls ?? []
    for (const [index, call] of calls.entries()) {
      if (record.hungUp) return
      await pause()
      // The first fragment names the call; the arguments follow in two pieces.
      res.write(chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }))
      const args = JSON.stringify(call.arguments ?? {})
      const cut = Math.floor(args.length / 2)
      for (const part of [args.slice(0, cut), args.slice(cut)]) {
        await pause()
        res.write(chunk({ tool_calls: [{ index, function: { arguments: part } }] }))
      }
    }
    if (record.hungUp) return
    res.write(chunk({}, calls.length > 0 ? 'tool_calls' : 'stop'))
    res.write(`data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 } })}\n\n`)
    record.finished = true
    res.end('data: [DONE]\n\n')
  })
  return { ...srv, scripts, streams, requests, failures }
}
