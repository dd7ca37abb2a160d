// The new-chat shortcut, one rule for the whole window: Cmd+N on a Mac, Ctrl+N elsewhere.
// The physical N key opens a new chat from anywhere, text fields included. On keyboard layouts
// that put the character n on another key, that key counts too, but only where it cannot be
// typing or a choice in an open panel, and not while text is selected.

export interface ModifierKeyEvent {
  code?: string
  key?: string
  metaKey: boolean
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
}

/** The window's command modifier: Cmd without Ctrl on a Mac, Ctrl without Cmd elsewhere. */
export function hasCommandModifier(e: ModifierKeyEvent, mac: boolean): boolean {
  return mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey
}

const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number'])

const EXCLUDED_CONTAINERS = [
  '[role="menu"]',
  '[role="listbox"]',
  '[role="dialog"]',
  'dialog[open]',
  'select',
  '[data-reka-popper-content-wrapper]',
  '[data-state="open"][data-dropdown-panel]',
  '[data-state="open"][data-select-panel]',
  '[data-state="open"][data-dialog-panel]',
  // The composer marks its box with this attribute.
  '[data-composer]',
].join(',')

/** Whether a key press on this element belongs to typing or to an open panel. */
export function isExcludedTarget(target: EventTarget | null | undefined): boolean {
  if (!(target instanceof Element)) return false
  if (target instanceof HTMLTextAreaElement) return true
  if (target instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(target.type.toLowerCase())) return true
  if (target instanceof HTMLElement && target.isContentEditable) return true
  if (target.closest('[contenteditable]:not([contenteditable="false"])')) return true
  const role = target.getAttribute('role')
  if (role === 'textbox' || role === 'searchbox' || role === 'combobox') return true
  return target.closest(EXCLUDED_CONTAINERS) !== null
}

export function hasActiveTextSelection(): boolean {
  const text = window.getSelection?.()?.toString() ?? ''
  return text.trim().length > 0
}

/** Whether this key press opens a new chat. Alt and Shift are not looked at on the physical key. */
export function isNewChatShortcut(e: ModifierKeyEvent & { target?: EventTarget | null }, mac: boolean): boolean {
  if (!hasCommandModifier(e, mac)) return false
  if (e.code === 'KeyN') return true
  if ((e.key !== 'n' && e.key !== 'N') || e.altKey || e.shiftKey) return false
  return !isExcludedTarget(e.target) && !hasActiveTextSelection()
}
