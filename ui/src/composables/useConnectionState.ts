// Whether the page still reaches the core. Only a browser tab can lose it (its server stopped
// or the network went away); the bridge then reconnects by itself, and this names the state for
// the banner: 'online', 'offline' while it retries, 'refused' when the server answers but no
// longer accepts this tab (it restarted with another token), 'back' for a few seconds once it
// is back.
import { onBeforeUnmount, ref, type Ref } from 'vue'
import { getBridge, type BridgeClient } from '../bridge'

export type ConnectionState = 'online' | 'offline' | 'refused' | 'back'

export const BACK_NOTICE_MS = 4000

export function useConnectionState(bridge: BridgeClient = getBridge()): { state: Ref<ConnectionState> } {
  const state = ref<ConnectionState>('online')
  let timer: ReturnType<typeof setTimeout> | null = null
  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const offs = [
    bridge.onEvent('disconnected', () => {
      clearTimer()
      state.value = 'offline'
    }),
    bridge.onEvent('refused', () => {
      clearTimer()
      state.value = 'refused'
    }),
    bridge.onEvent('reconnected', () => {
      clearTimer()
      state.value = 'back'
      timer = setTimeout(() => {
        timer = null
        state.value = 'online'
      }, BACK_NOTICE_MS)
    }),
  ]
  onBeforeUnmount(() => {
    clearTimer()
    for (const off of offs) off()
  })
  return { state }
}
