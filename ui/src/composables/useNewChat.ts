// The root new-chat shortcut: physical key N with Cmd (Mac) or Ctrl (elsewhere) opens the
// new-chat screen from anywhere, text fields included.
import type { Router } from 'vue-router'
import { isMac } from '../lib/platform'
import { focusComposer } from './focusComposer'

export interface ModifierKeyEvent {
  code?: string
  key?: string
  metaKey: boolean
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
}

/** Cmd without Ctrl on a Mac, Ctrl without Cmd elsewhere. */
export function hasNewChatModifier(e: ModifierKeyEvent, mac: boolean): boolean {
  return mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey
}

/** Alt and Shift are not looked at: Ctrl+Shift+N counts too. */
export function isRootNewChatShortcut(e: ModifierKeyEvent, mac: boolean): boolean {
  return e.code === 'KeyN' && hasNewChatModifier(e, mac)
}

let installed: ((e: KeyboardEvent) => void) | null = null

export function useNewChat(router: Router) {
  async function createNewChat(): Promise<void> {
    await router.push({ name: 'Layout' })
    focusComposer()
  }

  function initShortcuts(): void {
    if (installed) return
    const mac = isMac()
    installed = (e: KeyboardEvent) => {
      if (!isRootNewChatShortcut(e, mac)) return
      e.preventDefault()
      void createNewChat()
    }
    document.addEventListener('keydown', installed)
  }

  function cleanupShortcuts(): void {
    if (!installed) return
    document.removeEventListener('keydown', installed)
    installed = null
  }

  return { createNewChat, initShortcuts, cleanupShortcuts }
}
