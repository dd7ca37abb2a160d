// Scrolling of the message list. A freshly sent message is pinned to the top of the view while
// the answer grows beneath it: a spacer below the list fills the rest of the view and shrinks as
// the answer grows. Opening a conversation shows its end; a round button jumps back down.
import { nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { isActiveStatus, type ChatMessage } from '../../api/messages'
import { useChatStore, type ScrollTarget } from '../../stores/chat'

export interface FollowState {
  initialised: boolean
  lastId: string | null
  lastTimestamp: number
  follow: boolean
}

export function initialFollowState(): FollowState {
  return { initialised: false, lastId: null, lastTimestamp: 0, follow: false }
}

const isActiveAssistant = (m: ChatMessage) => m.role === 'assistant' && isActiveStatus(m.status)

/**
 * Looks at the last message after a change: whether to follow, and which message to pin (if
 * any). A send can arrive as one delivery holding both the user message and its empty answer,
 * so a user message among the newly arrived ones is pinned even when the answer is last.
 */
export function nextFollow(
  state: FollowState,
  messages: readonly ChatMessage[],
  runInProgress = false,
): { state: FollowState; anchorId: string | null } {
  const result = followRule(state, messages)
  // A run writes closed reply segments and tool steps before its last answer; while it goes on,
  // the pinned message stays pinned (otherwise the view jumps back at every tool call).
  if (runInProgress && state.follow && !result.state.follow && messages.length > 0) {
    return { state: { ...result.state, follow: true }, anchorId: result.anchorId }
  }
  return result
}

function followRule(state: FollowState, messages: readonly ChatMessage[]): { state: FollowState; anchorId: string | null } {
  const last = messages[messages.length - 1]
  const seen = (m: ChatMessage | undefined) => ({ lastId: m?.id ?? null, lastTimestamp: m?.timestamp ?? 0 })
  if (!state.initialised) {
    return { state: { initialised: true, ...seen(last), follow: !!last && isActiveAssistant(last) }, anchorId: null }
  }
  if (!last) return { state: { ...state, ...seen(undefined), follow: false }, anchorId: null }
  if (last.id !== state.lastId) {
    const next = { ...state, ...seen(last) }
    if (last.role === 'user') return { state: { ...next, follow: true }, anchorId: last.id }
    if (last.role === 'assistant') {
      const active = isActiveStatus(last.status)
      for (let i = messages.length - 2; active && i >= 0 && messages[i].timestamp > state.lastTimestamp; i--) {
        if (messages[i].role === 'user' && messages[i].id !== state.lastId) return { state: { ...next, follow: true }, anchorId: messages[i].id }
      }
      return { state: { ...next, follow: active }, anchorId: null }
    }
    return { state: { ...next, follow: false }, anchorId: null }
  }
  if (last.role === 'assistant') return { state: { ...state, follow: isActiveStatus(last.status) }, anchorId: null }
  return { state, anchorId: null }
}

/** Blank space that lets the pinned message sit at the top: never below 0. */
export function spacerHeight(viewHeight: number, anchorHeight: number | null, nextAssistantHeight: number): number {
  if (anchorHeight === null || viewHeight <= 0) return 0
  return Math.max(0, Math.round(viewHeight - anchorHeight - nextAssistantHeight))
}

/** The jump button shows when the view is not at the bottom, has a height and is more than 200 px from the top. */
export function jumpButtonVisible(scrollTop: number, scrollHeight: number, clientHeight: number): boolean {
  if (clientHeight <= 0) return false
  const atBottom = scrollHeight - scrollTop - clientHeight <= 1
  return !atBottom && scrollTop > 200
}

export function isAtBottom(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= 1
}

export interface MessageScrollOptions {
  viewport: Ref<HTMLElement | null>
  content: Ref<HTMLElement | null>
  messages: Readonly<Ref<readonly ChatMessage[]>>
  chatId: Readonly<Ref<string>>
  loadCount: Readonly<Ref<number>>
  /** The conversation has a run in progress (its busy mark). */
  busy?: Readonly<Ref<boolean>>
}

export function useMessageScroll(opts: MessageScrollOptions) {
  const layout = useChatStore()
  const spacer = ref(0)
  const showJump = ref(false)
  let follow = initialFollowState()
  let anchorId: string | null = null
  let observer: ResizeObserver | null = null
  let lastChatId: string | null = null
  // Set when a conversation opens or reloads: until the user scrolls, late layout (Markdown,
  // highlighted code, images, the composer taking its height) keeps the view at the bottom
  // instead of leaving the last answer partly under the composer.
  let settling = false
  // Set while a pinned message is held at the top, until the user scrolls. Content that shrinks
  // below it (its answer's reasoning folding away as the text starts) makes the browser pull the
  // view up before the blank space below can grow back; the view is then put back.
  let holdingPin = false

  function messageElement(id: string): HTMLElement | null {
    return opts.content.value?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(id)}"]`) ?? null
  }

  function nextMessageElement(el: HTMLElement): HTMLElement | undefined {
    const turn = el.closest('.msg-turn')
    const scope = turn ? [turn, turn.nextElementSibling] : [opts.content.value]
    let seen = false
    for (const box of scope) {
      if (!box) continue
      for (const candidate of Array.from(box.querySelectorAll<HTMLElement>('[data-message-id]'))) {
        if (seen) return candidate
        if (candidate === el) seen = true
      }
    }
    return undefined
  }

  function recomputeSpacer(): void {
    const view = opts.viewport.value
    if (!anchorId || !view) {
      spacer.value = 0
      return
    }
    const el = messageElement(anchorId)
    if (!el) {
      anchorId = null
      spacer.value = 0
      return
    }
    // The next message element, when it is an assistant's, grows beneath the pinned one. It is
    // in the pinned message's turn or the one after it.
    const next = nextMessageElement(el)
    const nextHeight = next && next.dataset.role === 'assistant' ? next.offsetHeight : 0
    spacer.value = spacerHeight(view.clientHeight, el.offsetHeight, nextHeight)
  }

  function settleAtBottom(): void {
    settling = true
    scrollToBottom('auto')
  }

  /** The user scrolls: the view is theirs from now on. */
  function onUserScroll(): void {
    settling = false
    holdingPin = false
  }

  function dropAnchor(): void {
    anchorId = null
    holdingPin = false
    spacer.value = 0
  }

  /** Where the view's top must be for the element to sit at the top of the view. */
  function topFor(el: HTMLElement, view: HTMLElement): number {
    return Math.max(0, el.getBoundingClientRect().top - view.getBoundingClientRect().top + view.scrollTop)
  }

  function keepPinned(): void {
    const view = opts.viewport.value
    const el = anchorId && holdingPin ? messageElement(anchorId) : null
    if (!view || !el) return
    const top = topFor(el, view)
    if (Math.abs(view.scrollTop - top) >= 1) view.scrollTop = top
  }

  function scrollToBottom(behavior: ScrollBehavior = 'auto'): void {
    const view = opts.viewport.value
    if (!view) return
    if (typeof view.scrollTo === 'function') view.scrollTo({ top: view.scrollHeight, behavior })
    else view.scrollTop = view.scrollHeight
  }

  let pendingAnchor: string | null = null
  async function anchor(id: string): Promise<void> {
    pendingAnchor = id
    await nextTick()
    if (pendingAnchor === id) pendingAnchor = null
    const el = messageElement(id)
    const view = opts.viewport.value
    if (!el || !view) return
    settling = false
    anchorId = id
    recomputeSpacer()
    await nextTick()
    view.scrollTop = topFor(el, view)
    holdingPin = true
    updateJump()
  }

  function onMessages(): void {
    const result = nextFollow(follow, opts.messages.value, opts.busy?.value ?? false)
    const wasFollowing = follow.follow
    follow = result.state
    if (result.anchorId) {
      void anchor(result.anchorId)
      return
    }
    if (wasFollowing && !follow.follow) dropAnchor()
    // With a resize observer the growing answer reports itself after layout; reading heights
    // here would force an extra layout for every streamed chunk.
    else if (follow.follow && anchorId && !observer) void nextTick(recomputeSpacer)
  }

  /**
   * Notes where the view stands, for a change of the rendered messages that the user did not
   * make (earlier turns added above, the core's grouping arriving); the returned function puts
   * the view back after the change has rendered. The pinned message stays where it is; a view at
   * the bottom stays at the bottom; otherwise the first message in sight keeps its place.
   */
  function capturePosition(): () => void {
    const view = opts.viewport.value
    if (!view) return () => {}
    const topOf = (el: HTMLElement) => el.getBoundingClientRect().top - view.getBoundingClientRect().top
    let refId: string | null = anchorId
    if (!refId && isAtBottom(view)) {
      return () => {
        // A message about to be pinned places the view itself.
        if (!anchorId && !pendingAnchor) scrollToBottom('auto')
      }
    }
    if (!refId) {
      const viewTop = view.getBoundingClientRect().top
      const items = opts.content.value?.querySelectorAll<HTMLElement>('[data-message-id]') ?? []
      for (const el of Array.from(items)) {
        if (el.getBoundingClientRect().bottom > viewTop) {
          refId = el.dataset.messageId ?? null
          break
        }
      }
    }
    const el = refId ? messageElement(refId) : null
    if (!refId || !el) return () => {}
    const before = topOf(el)
    const id = refId
    return () => {
      const now = messageElement(id)
      if (now) view.scrollTop += topOf(now) - before
    }
  }

  function updateJump(): void {
    const view = opts.viewport.value
    showJump.value = !!view && jumpButtonVisible(view.scrollTop, view.scrollHeight, view.clientHeight)
  }

  function scrollHandle(target: ScrollTarget = 'bottom', onlyIfAtBottom = false): void {
    const view = opts.viewport.value
    if (!view) return
    if (onlyIfAtBottom && !isAtBottom(view)) return
    if (target === 'bottom') scrollToBottom('auto')
    else if (target === 'top') view.scrollTo({ top: 0, behavior: 'smooth' })
    else {
      const top = Number(target)
      if (Number.isFinite(top)) view.scrollTo({ top, behavior: 'smooth' })
    }
  }

  watch(opts.messages, onMessages, { flush: 'post' })
  // The run ending while a tool step is last ends following too.
  if (opts.busy) {
    watch(opts.busy, (busy) => {
      if (busy) return
      const list = opts.messages.value
      const last = list[list.length - 1]
      if (follow.follow && !(last && isActiveAssistant(last))) {
        follow = { ...follow, follow: false }
        dropAnchor()
      }
    })
  }

  watch(
    opts.chatId,
    async (id) => {
      await nextTick()
      dropAnchor()
      follow = initialFollowState()
      onMessages()
      if (id !== lastChatId) settleAtBottom()
      lastChatId = id
    },
    { immediate: true },
  )

  watch(opts.loadCount, async () => {
    await nextTick()
    settleAtBottom()
  })

  // Only the user's own scrolling ends the settling and the holding of a pinned message; the
  // view's scroll events include ours.
  const USER_SCROLL_EVENTS = ['wheel', 'touchstart', 'pointerdown', 'keydown'] as const
  watch(
    opts.viewport,
    (view, old) => {
      for (const name of USER_SCROLL_EVENTS) {
        old?.removeEventListener(name, onUserScroll)
        view?.addEventListener(name, onUserScroll, { passive: true })
      }
    },
    { immediate: true },
  )

  onMounted(() => {
    layout.setScrollHandler(scrollHandle)
    if (typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(() => {
        if (follow.follow && anchorId) {
          recomputeSpacer()
          // After the spacer has its new height, so there is room to put the view back.
          if (holdingPin) void nextTick(keepPinned)
        } else if (settling && !anchorId && !pendingAnchor) scrollToBottom('auto')
        updateJump()
      })
      if (opts.viewport.value) observer.observe(opts.viewport.value)
      if (opts.content.value) observer.observe(opts.content.value)
    }
  })

  onBeforeUnmount(() => {
    layout.setScrollHandler(null)
    observer?.disconnect()
    for (const name of USER_SCROLL_EVENTS) opts.viewport.value?.removeEventListener(name, onUserScroll)
  })

  return {
    spacer,
    showJump,
    updateJump,
    jumpToBottom: () => scrollToBottom('smooth'),
    scrollHandle,
    capturePosition,
    /** Test hook: the pinned message. */
    anchoredId: () => anchorId,
  }
}
