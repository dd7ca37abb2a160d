import { createPinia, setActivePinia } from 'pinia'
import { BridgeClient, setBridge } from '../src/bridge'
import { kv } from '../src/lib/kv'
import { loadSettings } from '../src/stores/settings'
import { FakeCore, type FakeTransport } from '../src/testing/fakeCore'

/** Lets queued microtasks (fake channel deliveries) run. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setTimeout(r, 0))
}

export interface Harness {
  core: FakeCore
  transport: FakeTransport
  client: BridgeClient
}

/** A fake core, a bridge to it, the key-value mirror and settings loaded, a fresh Pinia. */
export async function setupCore(initial: Record<string, string> = {}): Promise<Harness> {
  const core = new FakeCore(initial)
  const transport = core.transport()
  const client = new BridgeClient(transport)
  client.start()
  setBridge(client)
  await kv.load(client)
  await loadSettings()
  setActivePinia(createPinia())
  return { core, transport, client }
}

/** A second window on the same core. */
export function otherWindow(core: FakeCore): BridgeClient {
  const client = new BridgeClient(core.transport())
  client.start()
  return client
}
