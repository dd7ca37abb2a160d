import { afterEach, describe, expect, it, vi } from 'vitest'
import { hasActiveTextSelection, isExcludedTarget, isNewChatShortcut } from '../src/composables/newChatShortcut'
import { isMac, isMobile, isWindows } from '../src/lib/platform'

const key = (over: Partial<KeyboardEventInit> & { code?: string; key?: string }) => ({
  code: 'KeyN',
  key: 'n',
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...over,
})

describe('new-chat shortcut', () => {
  // The physical N key counts anywhere; Alt and Shift are not looked at there.
  it.each([
    ['Mac Cmd+N', true, key({ metaKey: true }), true],
    ['Mac Ctrl+N', true, key({ ctrlKey: true }), false],
    ['Mac Cmd+Ctrl+N', true, key({ metaKey: true, ctrlKey: true }), false],
    ['Mac Cmd+Shift+N', true, key({ metaKey: true, shiftKey: true }), true],
    ['Windows Ctrl+N', false, key({ ctrlKey: true }), true],
    ['Windows Ctrl+Shift+N', false, key({ ctrlKey: true, shiftKey: true }), true],
    ['Windows Ctrl+Alt+N', false, key({ ctrlKey: true, altKey: true }), true],
    ['Windows Meta+N', false, key({ metaKey: true }), false],
    ['Windows N alone', false, key({}), false],
    ['Windows Ctrl+M', false, key({ ctrlKey: true, code: 'KeyM', key: 'm' }), false],
    // On a layout where the N key produces another letter, the physical key still counts.
    ['Windows Ctrl+physical N producing "т"', false, key({ ctrlKey: true, key: 'т' }), true],
  ])('physical key: %s', (_, mac, e, expected) => {
    expect(isNewChatShortcut(e, mac)).toBe(expected)
  })

  // The character n typed on another physical key (a layout that moves it).
  const moved = (over: Partial<KeyboardEventInit>) => key({ code: 'KeyJ', ...over })
  it.each([
    ['Mac Cmd+n', true, moved({ metaKey: true }), true],
    ['Mac Cmd+N', true, moved({ metaKey: true, key: 'N' }), true],
    ['Mac Ctrl+n', true, moved({ ctrlKey: true }), false],
    ['Linux Ctrl+n', false, moved({ ctrlKey: true }), true],
    ['Linux Ctrl+Shift+n', false, moved({ ctrlKey: true, shiftKey: true }), false],
    ['Linux Ctrl+Alt+n', false, moved({ ctrlKey: true, altKey: true }), false],
    ['Linux Ctrl+b', false, moved({ ctrlKey: true, key: 'b' }), false],
  ])('character n: %s', (_, mac, e, expected) => {
    expect(isNewChatShortcut(e, mac)).toBe(expected)
  })

  it('the moved character stays out of typing and selections; the physical key does not', () => {
    document.body.innerHTML = '<textarea id=t></textarea>'
    const target = document.querySelector('#t')
    expect(isNewChatShortcut({ ...moved({ ctrlKey: true }), target }, false)).toBe(false)
    expect(isNewChatShortcut({ ...key({ ctrlKey: true }), target }, false)).toBe(true)
    vi.spyOn(window, 'getSelection').mockReturnValue({ toString: () => 'picked' } as Selection)
    expect(isNewChatShortcut({ ...moved({ ctrlKey: true }), target: document.body }, false)).toBe(false)
    vi.restoreAllMocks()
    expect(isNewChatShortcut({ ...moved({ ctrlKey: true }), target: document.body }, false)).toBe(true)
  })

  function el(html: string, selector: string): Element {
    document.body.innerHTML = html
    return document.querySelector(selector)!
  }

  afterEach(() => {
    document.body.innerHTML = ''
  })

  it.each([
    ['text input', '<input id=t type=text>', true],
    ['search input', '<input id=t type=search>', true],
    ['checkbox', '<input id=t type=checkbox>', false],
    ['text area', '<textarea id=t></textarea>', true],
    ['inside editable', '<div contenteditable="true"><span id=t>x</span></div>', true],
    ['editable off', '<div contenteditable="false"><span id=t>x</span></div>', false],
    ['role textbox', '<div id=t role=textbox></div>', true],
    ['role combobox', '<div id=t role=combobox></div>', true],
    ['inside menu', '<div role=menu><button id=t>a</button></div>', true],
    ['inside listbox', '<div role=listbox><div id=t>a</div></div>', true],
    ['inside dialog', '<div role=dialog><button id=t>a</button></div>', true],
    ['inside composer', '<div data-composer><button id=t>send</button></div>', true],
    ['plain button', '<button id=t>a</button>', false],
    ['page body', '<main><p id=t>a</p></main>', false],
  ])('%s excluded: %s', (_, html, expected) => {
    expect(isExcludedTarget(el(html, '#t'))).toBe(expected)
  })

  it('sees a non-blank text selection only', () => {
    vi.spyOn(window, 'getSelection').mockReturnValue({ toString: () => '   ' } as Selection)
    expect(hasActiveTextSelection()).toBe(false)
    vi.spyOn(window, 'getSelection').mockReturnValue({ toString: () => 'hello' } as Selection)
    expect(hasActiveTextSelection()).toBe(true)
  })
})

describe('platform tests', () => {
  it.each([
    [{ platform: 'MacIntel', userAgent: '' }, true],
    [{ platform: 'iPhone', userAgent: '' }, true],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, true],
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false],
    [{ platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, false],
    [{}, false],
  ])('isMac(%o) = %s', (n, expected) => {
    expect(isMac(n)).toBe(expected)
  })

  it.each([
    [{ platform: 'Win32' }, true, false],
    [{ platform: 'Linux', userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, false, true],
    [{ platform: 'MacIntel', maxTouchPoints: 5 }, false, true],
    [{ platform: 'MacIntel', maxTouchPoints: 0 }, false, false],
    [{ vendor: 'Apple', userAgent: 'Mozilla/5.0 (iPad; CPU OS 17)' }, false, true],
  ])('%o: windows %s, mobile %s', (n, win, mobile) => {
    expect(isWindows(n)).toBe(win)
    expect(isMobile(n)).toBe(mobile)
  })
})
