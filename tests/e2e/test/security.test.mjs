// What other servers on this computer and addresses in answers can get out of `zentrova serve`:
// the real program, a browser, and second servers on 127.0.0.1.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { after, before, describe, it } from 'node:test'
import { bridgeCall, launchBrowser, openApp, startServer } from '../lib/harness.mjs'
import { listen } from '../lib/fake-cloud.mjs'

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex')

describe('serve: token and cookie', () => {
  let server
  let browser
  let other

  before(async () => {
    server = await startServer({ tokenVia: 'environment' })
    browser = await launchBrowser()
    // Another web server on this computer the same browser visits: cookies ignore ports.
    other = await listen((req, res) => {
      other.cookies.push(req.headers.cookie ?? '')
      res.end('hello')
    })
    other.cookies = []
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await other?.close()
  })

  it('the cookie carries a session value, never the token, so other servers cannot learn it', async () => {
    const { page, context } = browser
    await openApp(page, server)
    const cookies = await context.cookies(server.origin)
    const session = cookies.find((c) => c.name.startsWith('zentrova_session_'))
    assert.ok(session, JSON.stringify(cookies))
    assert.ok(session.httpOnly)
    assert.notEqual(session.value, server.token)

    await page.goto(other.url + '/')
    // The page and perhaps its icon: every request carries our cookie, none the token.
    assert.ok(other.cookies.length >= 1)
    for (const cookie of other.cookies) {
      assert.ok(cookie.includes(session.value), cookie)
      assert.ok(!cookie.includes(server.token), 'another server received the token')
    }
  })

  it('a token from ZENTROVA_TOKEN works and stays out of the process list', async () => {
    const cmdline = await readFile(`/proc/${server.proc.pid}/cmdline`, 'utf8')
    assert.ok(!cmdline.includes(server.token))
    const res = await fetch(server.origin + '/', { headers: { Authorization: `Bearer ${server.token}` } })
    assert.equal(res.status, 200)
  })

  it('a token from --token-file works', async () => {
    const fromFile = await startServer({ tokenVia: 'file' })
    try {
      const cmdline = await readFile(`/proc/${fromFile.proc.pid}/cmdline`, 'utf8')
      assert.ok(!cmdline.includes(fromFile.token))
      const ok = await fetch(fromFile.origin + '/', { headers: { Authorization: `Bearer ${fromFile.token}` } })
      assert.equal(ok.status, 200)
      const wrong = await fetch(fromFile.origin + '/', { headers: { Authorization: 'Bearer not-the-token-at-all' } })
      assert.equal(wrong.status, 401)
    } finally {
      await fromFile.stop()
    }
  })

  it('the token in a path that reads as another host redirects to a path of this server', async () => {
    const res = await fetch(`${server.origin}//evil.example/?token=${server.token}`, { redirect: 'manual' })
    assert.equal(res.status, 302)
    assert.equal(res.headers.get('location'), '/evil.example/')
  })
})

describe('serve: images from answers', () => {
  let server
  let browser
  let model

  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
    // A model service on this computer that keeps its connections open, as real ones do.
    model = await listen((req, res) => {
      model.paths.push(req.url)
      if (req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'local-model', object: 'model' }] }))
      } else if (req.url === '/secret.png') {
        res.writeHead(200, { 'content-type': 'image/png' })
        res.end(PNG)
      } else {
        res.writeHead(404)
        res.end()
      }
    })
    model.paths = []
    model.server.keepAliveTimeout = 30000
  })

  after(async () => {
    await browser?.close()
    await server?.stop()
    await model?.close()
  })

  it('an image address on the host of an open model connection is refused', async () => {
    const { page } = browser
    await openApp(page, server)
    const added = await bridgeCall(page, 'providers.add', {
      name: 'Local',
      providerType: 'openai',
      baseUrl: model.url + '/v1',
      apiKey: 'sk-local-test-key',
    })
    assert.equal(added.result?.success, true, JSON.stringify(added))
    const listed = await bridgeCall(page, 'providers.fetchModelList', { key: added.result.key })
    assert.deepEqual(listed.result?.models, ['local-model'], JSON.stringify(listed))

    const image = await bridgeCall(page, 'imageCache.load', { url: model.url + '/secret.png' })
    assert.equal(image.result?.success, false, JSON.stringify(image).slice(0, 300))
    assert.equal(image.result.error, 'Images on this computer or its local network are not loaded from answers')
    assert.deepEqual(model.paths, ['/v1/models'])
  })
})
