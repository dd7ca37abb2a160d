// Start-up: each step is awaited before the next; nothing is shown before the core has
// finished its migrations. The document the core serves carries the entries, settings and
// readiness, so the shell mounts at once and its data fills in after.
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import { Toaster } from 'vue-sonner'
import 'vue-sonner/style.css'
import './styles/base.css'
import App from './App.vue'
import { BridgeClient, RpcError, getBridge, setBridge } from './bridge'
import { i18nPlugin, initLocale } from './i18n'
import { readFirstDocumentData } from './lib/firstDocument'
import { kv } from './lib/kv'
import { logger } from './lib/logger'
import { initLogBridge } from './logBridge'
import { createAppRouter } from './router'
import { reloadAfterRestore } from './settings/data/reloadAfterRestore'
import { loadSettings, useFirstDocumentSettings } from './stores/settings'

async function useFakeCoreWhenAsked(): Promise<void> {
  if (import.meta.env.VITE_ZV_FAKE_CORE !== '1') return
  const { FakeCore } = await import('./testing/fakeCore')
  const client = new BridgeClient(new FakeCore({}, localStorage).transport())
  client.start()
  setBridge(client)
}

async function waitForCore(): Promise<void> {
  try {
    await getBridge().call('app.ready')
  } catch (err) {
    // A core without the call has nothing to migrate.
    if (!(err instanceof RpcError && err.code === -32601)) throw err
  }
}

async function start(): Promise<void> {
  const first = readFirstDocumentData()
  await useFakeCoreWhenAsked()
  initLogBridge()
  reloadAfterRestore(getBridge())
  logger.info('Zentrova starting...')

  if (first) {
    await kv.load(getBridge(), first.entries)
    useFirstDocumentSettings(first.settings)
  } else {
    await kv.load()
    await loadSettings()
  }
  initLocale()

  const app = createApp(App)
  app.use(createPinia())
  app.use(createAppRouter())
  app.use(i18nPlugin)
  app.component('Toaster', Toaster)

  if (!first?.ready) await waitForCore()
  app.mount('#app')
}

function showStartupFailure(err: unknown): void {
  logger.error('Start-up failed:', err)
  const root = document.getElementById('app')
  if (!root || root.childElementCount > 0) return
  const box = document.createElement('p')
  box.className = 'startup-failure'
  box.textContent = `Zentrova could not start: ${err instanceof Error ? err.message : String(err)}`
  root.appendChild(box)
}

start().catch(showStartupFailure)
