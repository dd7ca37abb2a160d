// "chat": the window layout state shared by the screens.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { getBridge } from '../bridge'
import { boolCodec, numberCodec, persistedRef, textCodec } from '../lib/persisted'

/** A chat message as the side panel receives it; the message model types it fully. */
export type PanelMessage = Record<string, unknown>

export type RightPanelContext =
  | { type: 'config' }
  | { type: 'toolDetails'; message: PanelMessage; onDelete?: () => void }
  | { type: 'thinkingDetails'; message: PanelMessage }
  | { type: 'responseSteps'; steps: PanelMessage[]; finalMessage?: PanelMessage }

export type ScrollTarget = 'bottom' | 'top' | string
export type ScrollHandler = (target?: ScrollTarget, onlyIfAtBottom?: boolean) => void

export const SIDEBAR_DEFAULT_WIDTH = 288
export const SIDEBAR_MIN_WIDTH = 200
export const SIDEBAR_MAX_WIDTH = 480

export function clampSidebarWidth(x: number): number {
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, Math.round(x)))
}

export const useChatStore = defineStore('chat', () => {
  const isSidebarCollapsed = persistedRef('config/isSidebarCollapsed', false, boolCodec)
  const sidebarWidth = persistedRef('config/sidebarWidth', SIDEBAR_DEFAULT_WIDTH, numberCodec)
  const lastChatRoutePath = persistedRef('ui/lastChatRoutePath', '/', textCodec)

  const isRightPanelOpen = ref(false)
  const rightPanelContext = shallowRef<RightPanelContext>({ type: 'config' })
  const busy = shallowRef<ReadonlySet<string>>(new Set())
  let scrollHandler: ScrollHandler = () => {}

  const bridge = getBridge()
  bridge.on('chat.busyChanged', (p: { chatIds?: unknown }) => {
    if (!Array.isArray(p?.chatIds)) return
    busy.value = new Set(p.chatIds.filter((id): id is string => typeof id === 'string'))
  })
  // A fresh connection hears chat.busyChanged only when something is busy, so marks from
  // before the drop are stale.
  bridge.onEvent('reconnected', () => {
    if (busy.value.size > 0) busy.value = new Set()
  })

  function openRightPanel(context: RightPanelContext): void {
    rightPanelContext.value = context
    isRightPanelOpen.value = true
  }

  function closeRightPanel(): void {
    isRightPanelOpen.value = false
  }

  function setRightPanelOpen(open: boolean): void {
    if (open) openRightPanel({ type: 'config' })
    else closeRightPanel()
  }

  function toggleRightPanel(context: RightPanelContext = { type: 'config' }): void {
    if (isRightPanelOpen.value && rightPanelContext.value.type === context.type) closeRightPanel()
    else openRightPanel(context)
  }

  function setChatBusy(chatId: string, isBusy: boolean): void {
    if (busy.value.has(chatId) === isBusy) return
    const next = new Set(busy.value)
    if (isBusy) next.add(chatId)
    else next.delete(chatId)
    busy.value = next
  }

  function isChatBusy(chatId: string): boolean {
    return busy.value.has(chatId)
  }

  function setLastChatRoutePath(path: string): void {
    lastChatRoutePath.value = path
  }

  function setSidebarWidth(width: number): void {
    sidebarWidth.value = width
  }

  function toggleSidebar(): void {
    isSidebarCollapsed.value = !isSidebarCollapsed.value
  }

  function setScrollHandler(handler: ScrollHandler | null): void {
    scrollHandler = handler ?? (() => {})
  }

  function scrollTo(target?: ScrollTarget, onlyIfAtBottom?: boolean): void {
    scrollHandler(target, onlyIfAtBottom)
  }

  return {
    isSidebarCollapsed,
    sidebarWidth,
    lastChatRoutePath,
    isRightPanelOpen,
    rightPanelContext,
    chatBusyStates: busy,
    openRightPanel,
    closeRightPanel,
    setRightPanelOpen,
    toggleRightPanel,
    setChatBusy,
    isChatBusy,
    setLastChatRoutePath,
    setSidebarWidth,
    toggleSidebar,
    setScrollHandler,
    scrollTo,
  }
})
