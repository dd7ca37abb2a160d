// Backup to WebDAV in a browser against `zentrova serve` and Debian's `rclone serve webdav`: the
// user enters the server, backs up and sees the backup listed; a restore brings back the data of
// the backup, and the tab reloads by itself once the restarted program is back.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { bridgeCall, completeOnboarding, goRoute, launchBrowser, openApp, screenshot, startServer, waitForMount } from '../lib/harness.mjs'
import { unusedPort } from '../lib/fake-cloud.mjs'
import { waitUntil } from '../lib/chat-helpers.mjs'

async function startWebDav() {
  const root = await mkdtemp(path.join(tmpdir(), 'zentrova-e2e-dav-'))
  const url = new URL(await unusedPort())
  const proc = spawn('rclone', ['serve', 'webdav', root, '--addr', `127.0.0.1:${url.port}`, '--user', 'e2e', '--pass', 'e2e-pass', '--log-level', 'ERROR'], {
    env: { ...process.env, RCLONE_CONFIG: path.join(root, 'none.conf') },
    stdio: 'ignore',
  })
  const folder = `http://127.0.0.1:${url.port}/zentrova/`
  await waitUntil(async () => {
    try {
      await fetch(`http://127.0.0.1:${url.port}/`, { method: 'OPTIONS' })
      return true
    } catch {
      return false
    }
  }, 'rclone serve webdav did not start', 20000)
  return {
    folder,
    async stop() {
      proc.kill('SIGTERM')
      await rm(root, { recursive: true, force: true })
    },
  }
}

describe('backup to WebDAV', () => {
  let server
  let dav
  let browser

  before(async () => {
    dav = await startWebDav()
    // A fixed port: the program restarts after a restore and the tab comes back to it.
    server = await startServer({ port: Number(new URL(await unusedPort()).port) })
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
    await dav?.stop()
  })

  const chatTitles = async (page) => {
    const frame = await bridgeCall(page, 'chats.list')
    return (frame.result?.chats ?? []).map((c) => c.short).sort()
  }

  it('backs up, lists the backup and restores it', async () => {
    const { page } = browser
    await openApp(page, server)
    await waitForMount(page)
    await completeOnboarding(page)
    await bridgeCall(page, 'kv.set', { key: 'zentrova-locale', value: 'en-US' })
    await bridgeCall(page, 'chat.create', { title: 'Kept in the backup' })

    await goRoute(page, '/setting/data')
    await page.reload({ waitUntil: 'load' })
    await page.waitForSelector('[data-testid="data-backup"]')
    await page.fill('[data-testid="backup-url"]', dav.folder)
    await page.fill('[data-testid="backup-user"]', 'e2e')
    await page.fill('[data-testid="backup-password"]', 'e2e-pass')
    await page.click('[data-testid="backup-save"]')
    await page.waitForFunction(() => !document.querySelector('[data-testid="backup-now"]')?.hasAttribute('disabled'))
    await page.click('[data-testid="backup-now"]')
    const row = page.locator('[data-testid="backup-row"]')
    await row.first().waitFor({ timeout: 60000 })
    assert.equal(await row.count(), 1)
    assert.match(await row.first().textContent(), /this computer/)
    await screenshot(page, 'data-backup')

    // Made after the backup: gone once the backup is restored.
    await bridgeCall(page, 'chat.create', { title: 'Made afterwards' })
    assert.deepEqual(await chatTitles(page), ['Kept in the backup', 'Made afterwards'])

    await page.click('[data-testid="backup-restore"]')
    await page.click('[data-testid="backup-confirm"]')
    await page.waitForSelector('[data-testid="backup-restarting"]', { timeout: 60000 })
    // The tab reloads by itself when the restarted program answers again.
    await page.waitForEvent('load', { timeout: 60000 })
    await waitForMount(page, 30000)
    await waitUntil(async () => {
      try {
        return JSON.stringify(await chatTitles(page)) === JSON.stringify(['Kept in the backup'])
      } catch {
        return false
      }
    }, 'the restored chats did not come back', 30000)
  })
})
