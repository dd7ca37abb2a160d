// Moving the keyboard to the composer after a screen change (new chat, a send, a shortcut).

function composerInput(): HTMLTextAreaElement | null {
  return document.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')
}

/** Focuses the composer once it is there (a screen change may mount it a few frames later). */
export function focusComposer(tries = 30): void {
  const el = composerInput()
  if (el) {
    el.focus()
    const end = el.value.length
    el.setSelectionRange(end, end)
    return
  }
  if (tries > 0) requestAnimationFrame(() => focusComposer(tries - 1))
}
