// Recording a global shortcut from a key press, in the notation the shortcut service takes.
import { t } from '../../i18n'

export interface KeyPress {
  key: string
  code: string
  metaKey: boolean
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
}

export type RecordResult = { kind: 'continue' } | { kind: 'error'; message: string } | { kind: 'done'; shortcut: string }

export const MODIFIER_REQUIRED_KEY = 'settings.uiSettings.shortcutNeedsModifier'

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'AltGraph', 'OS'])

function mainKey(e: KeyPress): string {
  if (e.key === ' ' || e.code === 'Space') return 'Space'
  if (e.key === 'Escape' || e.key === 'Tab') return e.key
  if (e.key === 'Enter') return 'Return'
  // With Option held the character is the layer's symbol; the physical key is what counts.
  if (e.altKey) {
    const letter = /^Key([A-Z])$/.exec(e.code)
    if (letter) return letter[1]
    const digit = /^Digit([0-9])$/.exec(e.code)
    if (digit) return digit[1]
  }
  return e.key.trim() === '' ? '' : e.key.toUpperCase()
}

export function recordShortcut(e: KeyPress, mac: boolean): RecordResult {
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'continue' }
  const key = mainKey(e)
  if (!key) return { kind: 'continue' }
  const parts: string[] = []
  if (e.metaKey) parts.push('Command')
  if (e.ctrlKey) parts.push('CommandOrControl')
  if (e.altKey) parts.push(mac ? 'Option' : 'Alt')
  if (e.shiftKey) parts.push('Shift')
  if (parts.length === 0) return { kind: 'error', message: t(MODIFIER_REQUIRED_KEY) }
  parts.push(key)
  return { kind: 'done', shortcut: parts.join('+') }
}

export function defaultGlobalShortcut(mac: boolean): string {
  return mac ? 'Option+Space' : 'Alt+Space'
}

/** A Mac, by the user-agent text. */
export function isMacUserAgent(ua: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): boolean {
  return ua.includes('Mac')
}
