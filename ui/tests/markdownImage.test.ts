// Remote images in answers: shown from the core's data: address after the click, with their
// loading and error states, and kept for the session so re-renders do not ask again.
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import MarkdownImage from '../src/components/markdown/MarkdownImage.vue'
import { clearRemoteImageData, resetRemoteImageSetting } from '../src/components/markdown/remoteImages'
import { FAKE_REMOTE_IMAGE } from '../src/testing/fakeCore'
import { kv } from '../src/lib/kv'
import { setLogSink, consoleSink } from '../src/lib/logger'
import { flush, setupCore, type Harness } from './helpers'

let harness: Harness
let logs: string[] = []

beforeEach(async () => {
  harness = await setupCore()
  logs = []
  setLogSink((_level, message) => logs.push(message))
  resetRemoteImageSetting()
  clearRemoteImageData()
})

afterEach(() => {
  setLogSink(consoleSink)
  delete (globalThis as { webkit?: unknown }).webkit
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

function image(src: string, alt = '') {
  return mount(MarkdownImage, { props: { src, alt }, attachTo: document.body })
}

function loads(): unknown[] {
  return harness.core.calls.filter((c) => c.method === 'imageCache.load').map((c) => c.params)
}

function held<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

describe('remote image', () => {
  it('shows a loading state until the core answers, then the data address', async () => {
    const answer = held<unknown>()
    harness.core.handlers.set('imageCache.load', () => answer.promise)
    const w = image('https://img.example/a.png', 'chart')
    await w.get('[data-testid="md-image-load"]').trigger('click')
    await flush()
    expect(w.find('[data-testid="md-image-loading"]').text()).toContain('img.example')
    expect(w.find('img').exists()).toBe(false)
    answer.resolve({ success: true, mimeType: 'image/png', dataUrl: FAKE_REMOTE_IMAGE })
    await flush()
    expect(w.find('[data-testid="md-image-loading"]').exists()).toBe(false)
    expect(w.get('img').attributes('src')).toBe(FAKE_REMOTE_IMAGE)
  })

  it.each([
    ['a refusal', () => ({ success: false, error: 'The address did not return an image (text/html)' })],
    ['an answer that is no image address', () => ({ success: true, dataUrl: 'https://img.example/a.png' })],
  ])('shows the error state with the address to open after %s', async (_name, answer) => {
    harness.core.handlers.set('imageCache.load', answer)
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const w = image('https://img.example/a.png')
    await w.get('[data-testid="md-image-load"]').trigger('click')
    await flush()
    expect(w.find('img').exists()).toBe(false)
    const box = w.get('[data-testid="md-image-unavailable"]')
    expect(box.text()).toContain('img.example')
    await w.get('[data-testid="md-image-open"]').trigger('click')
    expect(open).toHaveBeenCalledWith('https://img.example/a.png', '_blank', 'noopener,noreferrer')
  })

  it('asks the core once per address while it answers, and again after a failure', async () => {
    kv.set('ui/autoLoadRemoteImages', 'true')
    const a = image('https://img.example/same.png')
    const b = image('https://img.example/same.png')
    await flush()
    expect(a.find('img').exists()).toBe(true)
    expect(b.find('img').exists()).toBe(true)
    expect(loads()).toHaveLength(1)

    let fail = true
    harness.core.handlers.set('imageCache.load', () => (fail ? { success: false, error: 'offline' } : { success: true, dataUrl: FAKE_REMOTE_IMAGE }))
    const c = image('https://img.example/other.png')
    await flush()
    expect(c.find('[data-testid="md-image-unavailable"]').exists()).toBe(true)
    fail = false
    const d = image('https://img.example/other.png')
    await flush()
    expect(d.find('img').exists()).toBe(true)
  })

  it('follows a new address', async () => {
    kv.set('ui/autoLoadRemoteImages', 'true')
    const w = image('https://img.example/1.png')
    await flush()
    await w.setProps({ src: 'https://img.example/2.png' })
    await flush()
    expect(loads()).toEqual([{ url: 'https://img.example/1.png' }, { url: 'https://img.example/2.png' }])
    expect(w.find('img').exists()).toBe(true)
  })

  it('opens a shown image through the core in the desktop window', async () => {
    ;(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { zentrova: { postMessage: () => {} } } }
    harness.core.handlers.set('images.openRemote', () => ({ success: false, error: 'no viewer' }))
    kv.set('ui/autoLoadRemoteImages', 'true')
    const w = image('https://img.example/a.png', 'alt text')
    await flush()
    await w.get('img').trigger('click')
    await flush()
    expect(harness.core.calls.find((c) => c.method === 'images.openRemote')?.params).toEqual({
      url: 'https://img.example/a.png',
      alt: 'alt text',
      title: '',
    })
    expect(logs.some((m) => m.includes('MarkdownImage: Failed to open image preview for https://img.example/a.png'))).toBe(true)
  })
})
