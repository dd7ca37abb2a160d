// Window-wide keys: Ctrl+N (Cmd+N on a Mac) opens a new chat, Ctrl+K focuses the chat search,
// Ctrl+, opens the settings, Ctrl+B shows or hides the sidebar, Escape stops the answer being written in the open
// conversation. Printable keys typed while nothing has focus on a chat screen go to the
// composer, so nothing typed right after a send (while the screen changes) is lost.
import { nextTick } from 'vue'
import type { Router } from 'vue-router'
import { stopMessage } from '../api/chats'
import { useSidebarToggle } from '../components/chat/useSidebarToggle'
import { useEditAreaStore } from '../components/composer/useEditAreaStore'
import { createLogger } from '../lib/logger'
import { isMac } from '../lib/platform'
import { CHAT_ROUTE_NAMES } from '../router'
import { useChatStore } from '../stores/chat'
import { focusComposer } from './focusComposer'
import { hasCommandModifier, isNewChatShortcut, type ModifierKeyEvent } from './newChatShortcut'

const log = createLogger('Shortcuts')

export type AppShortcut = 'search' | 'settings' | 'sidebar'

/** Which window-wide shortcut a key press is, by the physical key. */
export function appShortcutOf(e: ModifierKeyEvent, mac: boolean): AppShortcut | null {
  if (!hasCommandModifier(e, mac) || e.altKey || e.shiftKey) return null
  if (e.code === 'KeyK') return 'search'
  if (e.code === 'Comma') return 'settings'
  if (e.code === 'KeyB') return 'sidebar'
  return null
}

const OPEN_LAYERS = '[role="dialog"], [role="menu"], [role="listbox"], [data-reka-popper-content-wrapper]'

/** Nothing has focus: the key would otherwise go nowhere. */
function nothingFocused(): boolean {
  const el = document.activeElement
  return el === null || el === document.body || el === document.documentElement
}

export function useAppShortcuts(router: Router) {
  const mac = isMac()
  const layout = useChatStore()
  const editArea = useEditAreaStore()
  const { toggle: toggleSidebar } = useSidebarToggle()

  const onChatRoute = () => (CHAT_ROUTE_NAMES as readonly unknown[]).includes(router.currentRoute.value.name)
  const openChatId = () => {
    const route = router.currentRoute.value
    return route.name === 'Chat' ? String(route.params.uuid ?? '') : ''
  }

  async function openNewChat(): Promise<void> {
    await router.push({ name: 'Layout' })
    await nextTick()
    focusComposer()
  }

  async function run(shortcut: AppShortcut): Promise<void> {
    if (shortcut === 'settings') {
      await router.push({ name: 'Setting', params: { tab: 'api' } })
      return
    }
    if (shortcut === 'sidebar') {
      await toggleSidebar()
      return
    }
    if (!onChatRoute()) await router.push({ name: 'Layout' })
    if (layout.isSidebarCollapsed) await toggleSidebar()
    await nextTick()
    const search = document.querySelector<HTMLInputElement>('[data-testid="chat-search"]')
    search?.focus()
    search?.select()
  }

  function onKeydown(e: KeyboardEvent): void {
    // A new chat opens from anywhere, even when a field already handled the key.
    if (isNewChatShortcut(e, mac)) {
      e.preventDefault()
      void openNewChat().catch((err) => log.warn('New chat failed:', err))
      return
    }
    if (e.defaultPrevented || e.isComposing) return
    const shortcut = appShortcutOf(e, mac)
    if (shortcut) {
      e.preventDefault()
      void run(shortcut).catch((err) => log.warn(`Shortcut ${shortcut} failed:`, err))
      return
    }
    if (e.key === 'Escape') {
      const id = openChatId()
      // Escape closes an open menu or dialog first; only then does it stop the answer.
      if (!id || !layout.isChatBusy(id) || document.querySelector(OPEN_LAYERS)) return
      e.preventDefault()
      void stopMessage(id).catch((err) => log.warn('Stop failed:', err))
      return
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && nothingFocused() && onChatRoute()) {
      if (document.querySelector(OPEN_LAYERS)) return
      e.preventDefault()
      editArea.setInputValue(editArea.inputValue + e.key)
      focusComposer()
    }
  }

  function install(): () => void {
    document.addEventListener('keydown', onKeydown)
    return () => document.removeEventListener('keydown', onKeydown)
  }

  return { install }
}
