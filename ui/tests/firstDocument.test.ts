import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import { BridgeClient, setBridge } from '../src/bridge'
import { readFirstDocumentData } from '../src/lib/firstDocument'
import { kv } from '../src/lib/kv'
import { resetLoadedSettings, useFirstDocumentSettings, useSettingsStore } from '../src/stores/settings'
import type { SettingsRecord } from '../src/stores/settingsTypes'
import { FakeCore } from '../src/testing/fakeCore'
import { flush } from './helpers'

function putBlock(text: string): void {
  const block = document.createElement('script')
  block.type = 'application/json'
  block.id = 'zv-first-document'
  block.textContent = text
  document.head.appendChild(block)
}

afterEach(() => {
  document.getElementById('zv-first-document')?.remove()
  resetLoadedSettings()
})

describe('the first document', () => {
  it.each([
    ['complete', '{"entries":{"a":"1"},"settings":{"theme":"dark"},"ready":true}', { entries: { a: '1' }, settings: { theme: 'dark' }, ready: true }],
    ['entries that are not text left out, readiness only when true', '{"entries":{"a":1,"b":"2"},"settings":{},"ready":"yes"}', { entries: { b: '2' }, settings: {}, ready: false }],
    ['without settings (the core could not give them)', '{"entries":{},"settings":null,"ready":true}', null],
    ['not JSON', '{"entries":', null],
  ])('reads a block: %s', (_, text, expected) => {
    putBlock(text)
    expect(readFirstDocumentData()).toEqual(expected)
    expect(document.getElementById('zv-first-document')).toBeNull()  // read once
    expect(readFirstDocumentData()).toBeNull()
  })

  it('starts from its entries and settings, then takes what changed before the page listened', async () => {
    const core = new FakeCore({ note: 'new' })
    const client = new BridgeClient(core.transport())
    client.start()
    setBridge(client)
    await client.call('settings.set', { key: 'theme', value: 'dark' })

    await kv.load(client, { note: 'old', gone: 'x' })
    useFirstDocumentSettings({ theme: 'light' } as SettingsRecord)
    setActivePinia(createPinia())
    const settings = useSettingsStore()
    // Drawn from the document at once, before the bridge has answered anything.
    expect(kv.get('note')).toBe('old')
    expect(settings.theme).toBe('light')

    await flush()
    expect(kv.get('note')).toBe('new')
    expect(kv.get('gone')).toBeNull()
    expect(settings.theme).toBe('dark')
  })
})
