// The chat page's new-chat shortcut: the character n/N with Cmd (Mac) or Ctrl, for keyboard
// layouts where n is not on the physical N key. It stays out of the way while the user types
// or has text selected. The composer marks its box with the attribute data-composer.
import { nextTick, onBeforeUnmount, onMounted, unref, type Ref } from 'vue'
import { useRouter } from 'vue-router'
import { createLogger } from '../lib/logger'
import { isMac } from '../lib/platform'
import { focusComposer } from './focusComposer'
import { hasNewChatModifier, type ModifierKeyEvent } from './useNewChat'

const log = createLogger('useNewChatShortcut')

export function matchesChatPageShortcut(e: ModifierKeyEvent, mac: boolean): boolean {
  return (e.key === 'n' || e.key === 'N') && hasNewChatModifier(e, mac) && !e.altKey && !e.shiftKey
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
  '[data-composer]',
].join(',')

/** Whether a key press on this element belongs to typing or to an open panel. */
export function isExcludedTarget(target: EventTarget | null): boolean {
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

function describe(el: EventTarget | null): string {
  if (!(el instanceof Element)) return String(el)
  return `${el.tagName.toLowerCase()} ${typeof el.className === 'string' ? el.className : ''}`.trim()
}

export interface NewChatShortcutOptions {
  enabled?: boolean | Ref<boolean>
  beforeNavigate?: () => void | Promise<void>
  afterNavigate?: () => void | Promise<void>
}

export function useNewChatShortcut(options: NewChatShortcutOptions = {}) {
  const router = useRouter()
  const mac = isMac()

  async function handler(e: KeyboardEvent): Promise<void> {
    if (unref(options.enabled ?? true) === false) return
    if (!matchesChatPageShortcut(e, mac)) return
    if (isExcludedTarget(e.target)) {
      log.debug('Shortcut ignored - target element excluded:', describe(e.target))
      return
    }
    if (hasActiveTextSelection()) {
      log.debug('Shortcut ignored - active text selection detected')
      return
    }
    e.preventDefault()
    e.stopPropagation()
    log.info('Shortcut triggered - navigating to new chat')
    try {
      await options.beforeNavigate?.()
      try {
        await router.push('/')
        await nextTick()
      } catch (err) {
        log.error('Navigation failed:', err)
        throw err
      }
      if (options.afterNavigate) await options.afterNavigate()
      else focusComposer()
    } catch (err) {
      log.error('Failed to navigate to new chat:', err)
    }
  }

  const listener = (e: KeyboardEvent) => void handler(e)
  onMounted(() => document.addEventListener('keydown', listener))
  onBeforeUnmount(() => document.removeEventListener('keydown', listener))

  return { handler }
}
