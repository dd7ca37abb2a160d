// The header's install-update button: offered only by an update state that names a downloaded
// version, inside the desktop window; otherwise it never shows and never calls the core.
import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import AppHeader from '../src/components/chat/AppHeader.vue'
import { i18nPlugin, initLocale } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { flush, setupCore } from './helpers'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  delete (globalThis as { webkit?: unknown }).webkit
  document.body.innerHTML = ''
})

async function header(entries: Record<string, string>, desktop: boolean) {
  if (desktop) (globalThis as { webkit?: unknown }).webkit = { messageHandlers: { zentrova: { postMessage: () => {} } } }
  const harness = await setupCore(entries)
  initLocale('en-US')
  const router = createAppRouter(createMemoryHistory())
  await router.push('/')
  await router.isReady()
  wrapper = mount(AppHeader, {
    props: { chatId: '0' },
    attachTo: document.body,
    global: { plugins: [getActivePinia()!, router, i18nPlugin] },
  })
  return harness
}

const downloaded = { 'update/downloaded': 'true', 'update/info': JSON.stringify({ version: '3.1.0', notes: '', date: '' }) }

describe('upgrade button', () => {
  it.each([
    ['no update state', {}, true],
    ['a stray downloaded flag without a version', { 'update/downloaded': 'true' }, true],
    ['a version that is not downloaded', { 'update/info': downloaded['update/info'] }, true],
    ['a downloaded update in a browser tab', downloaded, false],
  ])('stays hidden with %s', async (_name, entries, desktop) => {
    const { core } = await header(entries as Record<string, string>, desktop as boolean)
    await flush()
    expect(wrapper!.find('[data-testid="install-update"]').exists()).toBe(false)
    expect(core.calls.some((c) => c.method === 'update.install')).toBe(false)
  })

  it('installs a downloaded update in the desktop window', async () => {
    const { core } = await header(downloaded, true)
    core.handlers.set('update.install', () => ({ success: true }))
    await wrapper!.get('[data-testid="install-update"]').trigger('click')
    await flush()
    expect(core.calls.filter((c) => c.method === 'update.install')).toHaveLength(1)
  })
})

function setPlatform(platform: string, userAgent: string): () => void {
  const before = { platform: navigator.platform, userAgent: navigator.userAgent }
  Object.defineProperty(navigator, 'platform', { value: platform, configurable: true })
  Object.defineProperty(navigator, 'userAgent', { value: userAgent, configurable: true })
  return () => {
    Object.defineProperty(navigator, 'platform', { value: before.platform, configurable: true })
    Object.defineProperty(navigator, 'userAgent', { value: before.userAgent, configurable: true })
  }
}

describe('room for title-bar buttons', () => {
  it.each([
    ['a Linux window', 'Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', true, '0.5rem'],
    ['a browser tab on a Mac', 'MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', false, '0.5rem'],
    ['a Mac window', 'MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', true, '5rem'],
  ])('is kept only where they sit inside the page: %s', async (_name, platform, ua, desktop, left) => {
    const restore = setPlatform(platform, ua)
    try {
      await header({}, desktop as boolean)
      await flush()
      expect((wrapper!.get('[data-testid="toggle-sidebar"]').element as HTMLElement).style.left).toBe(left)
    } finally {
      restore()
    }
  })
})
