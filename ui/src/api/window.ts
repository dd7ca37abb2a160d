// Bridge calls of the desktop window used by the chat page header.
//
// Expected before docs/bridge.md documents them (adjust the names here when it does):
//   host.window.setSize { width, height } -> { success, error? }   (logical pixels)
// Documented: host.window.getState -> { success, width?, height?, fullscreen?, ... }
import { call } from '../bridge'

export interface WindowState {
  success: boolean
  error?: string
  width?: number
  height?: number
  fullscreen?: boolean
  [key: string]: unknown
}

export function getWindowState(): Promise<WindowState> {
  return call('host.window.getState')
}

export function setWindowSize(width: number, height: number): Promise<{ success: boolean; error?: string }> {
  return call('host.window.setSize', { width, height })
}
