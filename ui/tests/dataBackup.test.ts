import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import DataBackupComponent from '../src/settings/data/DataBackupComponent.vue'
import { formatSize } from '../src/settings/data/useDataBackup'
import { reloadAfterRestore } from '../src/settings/data/reloadAfterRestore'
import { i18nPlugin } from '../src/i18n'
import { flush, setupCore } from './helpers'

const SETTINGS = {
  url: 'http://127.0.0.1:8080/backups/',
  user: 'alice',
  password: '********',
  hasPassword: true,
  autoBackup: false,
  intervalHours: 24,
  lastBackupAt: null,
  lastError: null,
}
const BACKUP = { name: 'zentrova-backup-20261216T010000Z-box.tar.gz', createdAt: '2026-12-16T01:00:00Z', machine: 'box', size: 5 * 1024 * 1024, thisMachine: true }

async function screen(settings: Record<string, unknown> = SETTINGS, list: unknown = { success: true, backups: [BACKUP] }) {
  const h = await setupCore()
  h.core.handlers.set('backup.getSettings', () => ({ success: true, settings, machine: 'box', busy: false }))
  h.core.handlers.set('backup.list', () => list)
  const wrapper = mount(DataBackupComponent, { global: { plugins: [i18nPlugin] }, attachTo: document.body })
  await flush(20)
  return { h, wrapper }
}

describe('backup screen', () => {
  afterEach(() => vi.restoreAllMocks())

  it('lists the backups on the server with date, computer and size', async () => {
    const { wrapper } = await screen()
    const rows = wrapper.findAll('[data-testid="backup-row"]')
    expect(rows).toHaveLength(1)
    expect(rows[0].text()).toContain('box')
    expect(rows[0].text()).toContain('5.0 MB')
    expect(rows[0].text()).toContain('（本机）')
    expect((wrapper.get('[data-testid="backup-password"]').element as HTMLInputElement).value).toBe('********')
  })

  it('shows the catalogue text of a refused password, and nothing to back up before an address is set', async () => {
    const refused = await screen(SETTINGS, { success: false, error: 'x', errorKey: 'backup.error.auth' })
    expect(refused.wrapper.get('[data-testid="backup-list-error"]').text()).toBe('服务器拒绝了用户名或密码。')
    const empty = await screen({ ...SETTINGS, url: '' })
    expect(empty.wrapper.get('[data-testid="backup-now"]').attributes('disabled')).toBeDefined()
    expect(empty.wrapper.find('[data-testid="backup-table"]').exists()).toBe(false)
  })

  it('saves what was typed and backs up with progress shown while it runs', async () => {
    const { h, wrapper } = await screen()
    h.core.handlers.set('backup.setSettings', (p: Record<string, unknown>) => ({ success: true, settings: { ...SETTINGS, ...p, password: '********' } }))
    await wrapper.get('[data-testid="backup-user"]').setValue('bob')
    await wrapper.get('[data-testid="backup-password"]').setValue('new-pass')
    await wrapper.get('form').trigger('submit')
    await flush(20)
    expect(h.core.calls.find((c) => c.method === 'backup.setSettings')?.params).toMatchObject({ user: 'bob', password: 'new-pass', intervalHours: 24 })

    let finish: (v: unknown) => void = () => {}
    h.core.handlers.set('backup.run', () => new Promise((resolve) => (finish = resolve)))
    await wrapper.get('[data-testid="backup-now"]').trigger('click')
    await flush(5)
    h.core.broadcast('backup.progress', { operation: 'backup', phase: 'uploading', done: 512, total: 1024 })
    await flush(5)
    expect(wrapper.get('[data-testid="backup-progress"]').text()).toContain('正在上传')
    expect(wrapper.get('progress').attributes('value')).toBe('50')
    finish({ success: true, name: BACKUP.name, size: 10 })
    await flush(20)
    expect(wrapper.find('[data-testid="backup-progress"]').exists()).toBe(false)
  })

  it('restores only after the user confirms, then waits for the restart', async () => {
    const { h, wrapper } = await screen()
    h.core.handlers.set('backup.restore', () => ({ success: true, restarting: true }))
    await wrapper.get('[data-testid="backup-restore"]').trigger('click')
    await flush(10)
    expect(h.core.calls.some((c) => c.method === 'backup.restore')).toBe(false)
    const confirm = document.querySelector('[data-testid="backup-confirm"]') as HTMLButtonElement
    expect(document.querySelector('[data-testid="backup-confirm-dialog"]')?.textContent).toContain('box')
    confirm.click()
    await flush(20)
    expect(h.core.calls.find((c) => c.method === 'backup.restore')?.params).toEqual({ name: BACKUP.name })
    expect(wrapper.find('[data-testid="backup-restarting"]').exists()).toBe(true)
  })
})

describe('after a restore', () => {
  it('a window reloads when the restarted core is back, and not on an ordinary reconnect', async () => {
    const h = await setupCore()
    const { client, transport } = h
    const reload = vi.fn()
    reloadAfterRestore(client, reload)
    transport.drop()
    transport.reopen()
    await flush(10)
    expect(reload).not.toHaveBeenCalled()
    h.core.broadcast('backup.restored', { name: 'x' })
    await flush(5)
    transport.drop()
    transport.reopen()
    await flush(10)
    expect(reload).toHaveBeenCalledTimes(1)
  })
})

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [200 * 1024 * 1024, '200 MB'],
    [3 * 1024 ** 4, '3.0 TB'],
  ])('%d bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text))
})
