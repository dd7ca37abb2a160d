// What the windows show of the core's update service: the header's restart offer once an
// update is installed, the disabled upgrade button while installing, and the about page's
// note for a program whose updates come from the package manager.
import { mount, type VueWrapper } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import AppHeader from '../src/components/chat/AppHeader.vue'
import AboutComponent from '../src/settings/about/AboutComponent.vue'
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

const downloaded = { 'update/downloaded': 'true', 'update/info': JSON.stringify({ version: '3.1.0', notes: '', date: '' }) }
const idle = { success: true, enabled: true, reason: '', phase: 'idle' }

async function mountWith(component: unknown, status: object, props: Record<string, unknown> = {}) {
  ;(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { zentrova: { postMessage: () => {} } } }
  const harness = await setupCore(downloaded)
  harness.core.handlers.set('update.status', () => status)
  initLocale('en-US')
  const router = createAppRouter(createMemoryHistory())
  await router.push('/')
  await router.isReady()
  wrapper = mount(component as Parameters<typeof mount>[0], {
    props,
    attachTo: document.body,
    global: { plugins: [getActivePinia()!, router, i18nPlugin] },
  })
  await flush()
  return harness
}

describe('header during an update', () => {
  it('shows Upgrading... while the core installs, then offers the restart', async () => {
    const { core } = await mountWith(AppHeader, idle, { chatId: '0' })
    core.broadcast('update.changed', { ...idle, phase: 'installing' })
    await flush()
    const button = wrapper!.get('[data-testid="install-update"]')
    expect(button.text()).toBe('Upgrading...')
    expect(button.attributes('disabled')).toBeDefined()

    core.handlers.set('update.restart', () => ({ success: true }))
    core.broadcast('update.changed', { ...idle, phase: 'installed', installedVersion: '3.1.0' })
    await flush()
    expect(wrapper!.find('[data-testid="install-update"]').exists()).toBe(false)
    await wrapper!.get('[data-testid="restart-update"]').trigger('click')
    await flush()
    expect(core.calls.filter((c) => c.method === 'update.restart')).toHaveLength(1)
  })

  it('offers nothing in a build whose package manager brings updates', async () => {
    await mountWith(AppHeader, { ...idle, enabled: false, reason: 'packageManager' }, { chatId: '0' })
    expect(wrapper!.find('[data-testid="install-update"]').exists()).toBe(false)
  })
})

describe('about page', () => {
  it.each([
    ['says that the package manager brings updates', 'packageManager', true],
    ['says nothing about updates otherwise', '', false],
  ])('%s', async (_name, reason, shown) => {
    await mountWith(AboutComponent, { ...idle, reason })
    expect(wrapper!.find('[data-testid="package-managed"]').exists()).toBe(shown)
    if (shown) expect(wrapper!.get('[data-testid="package-managed"]').text()).toContain("system's package manager")
  })
})
