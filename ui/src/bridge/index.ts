// The one bridge client of the page. Start-up installs it before anything calls the core;
// tests install a client over a fake transport with setBridge().
import { BridgeClient } from './client'
import { DesktopTransport, WebSocketTransport, hasDesktopHost, rpcUrl, type Transport } from './transport'

export { BridgeClient, RpcError, DISCONNECTED, type BridgeEvent } from './client'
export { hasDesktopHost } from './transport'

let current: BridgeClient | null = null

export function createDefaultTransport(): Transport {
  return hasDesktopHost() ? new DesktopTransport() : new WebSocketTransport({ url: rpcUrl() })
}

export function setBridge(client: BridgeClient | null): void {
  current = client
}

export function getBridge(): BridgeClient {
  if (!current) {
    current = new BridgeClient(createDefaultTransport())
    current.start()
  }
  return current
}

/** Shorthand for getBridge().call(). */
export function call<T = any>(method: string, params?: unknown): Promise<T> {
  return getBridge().call<T>(method, params)
}
