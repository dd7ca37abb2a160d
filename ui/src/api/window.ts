// Bridge calls of the desktop window used by the chat page header (docs/bridge.md, "Host"):
// host.window.getState and host.window.setSize (logical pixels; a browser tab answers
// success: false).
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
