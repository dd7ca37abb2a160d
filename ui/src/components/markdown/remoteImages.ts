// Remote images in model answers wait for a click: an address in a reply can be a tracking
// beacon planted by a prompt injection. The interface setting "ui/autoLoadRemoteImages" (the
// text "true") loads them at once.
import { readonly, ref, watch, type Ref } from 'vue'
import { loadRemoteImage } from '../../api/messages'
import { kv } from '../../lib/kv'

export const AUTO_LOAD_REMOTE_IMAGES_KEY = 'ui/autoLoadRemoteImages'

let shared: Ref<boolean> | null = null

/** Follows the key without writing a default: absent means off. */
export function autoLoadRemoteImages(): Readonly<Ref<boolean>> {
  if (!shared) {
    const r = ref(kv.get(AUTO_LOAD_REMOTE_IMAGES_KEY) === 'true')
    kv.subscribe(AUTO_LOAD_REMOTE_IMAGES_KEY, (v) => (r.value = v === 'true'))
    kv.onCleared(() => (r.value = false))
    shared = r
  }
  return readonly(shared)
}

/** Test hook. */
export function resetRemoteImageSetting(): void {
  shared = null
}

export type ImageSourceKind = 'remote' | 'inline' | 'refused'

// Inline data is already in the answer and reaches no one; SVG stays out (it can carry links).
const INLINE_IMAGE = /^data:image\/(png|jpe?g|gif|webp|avif|bmp);/i

export function imageSourceKind(src: string): ImageSourceKind {
  const s = src.trim()
  if (/^https?:\/\//i.test(s)) return 'remote'
  if (INLINE_IMAGE.test(s)) return 'inline'
  return 'refused'
}

// ---- showing a remote image ----------------------------------------------------------------
// The page's policy lets no remote address into an <img>: a reader's address and timing would
// leak to whoever the answer names. The core fetches the image (through its image cache) and
// hands it back as a data: address. Answers re-render while they stream, so loaded addresses
// are kept here for the session; failures are not, so a later try asks again.

export type RemoteImageState = 'idle' | 'loading' | 'ready' | 'error'

const MAX_KEPT = 40
const kept = new Map<string, Promise<string>>()

/** Test hook. */
export function clearRemoteImageData(): void {
  kept.clear()
}

async function fetchDataUrl(url: string): Promise<string> {
  const res = await loadRemoteImage(url)
  if (!res?.success || typeof res.dataUrl !== 'string' || !/^data:image\//i.test(res.dataUrl)) {
    throw new Error(res?.error || 'no image')
  }
  return res.dataUrl
}

function dataUrlFor(url: string): Promise<string> {
  const hit = kept.get(url)
  if (hit) {
    // Most recently used last, so the oldest goes first when the map is full.
    kept.delete(url)
    kept.set(url, hit)
    return hit
  }
  const pending = fetchDataUrl(url)
  kept.set(url, pending)
  pending.catch(() => {
    if (kept.get(url) === pending) kept.delete(url)
  })
  while (kept.size > MAX_KEPT) kept.delete(kept.keys().next().value as string)
  return pending
}

/**
 * The data: address of a remote image once `wanted` is true (a click or the auto-load setting).
 * `error` holds the core's reason when it could not be loaded; `retry` asks again.
 */
export function useRemoteImageData(src: Ref<string>, wanted: Ref<boolean>) {
  const state = ref<RemoteImageState>('idle')
  const dataUrl = ref('')
  const error = ref('')
  let generation = 0

  async function load(): Promise<void> {
    const mine = ++generation
    const url = src.value.trim()
    if (!wanted.value || imageSourceKind(url) !== 'remote') {
      state.value = 'idle'
      dataUrl.value = ''
      return
    }
    state.value = 'loading'
    error.value = ''
    try {
      const address = await dataUrlFor(url)
      if (mine !== generation) return
      dataUrl.value = address
      state.value = 'ready'
    } catch (err) {
      if (mine !== generation) return
      error.value = err instanceof Error ? err.message : String(err)
      dataUrl.value = ''
      state.value = 'error'
    }
  }

  watch([src, wanted], () => void load(), { immediate: true })
  return { state, dataUrl, error, retry: load }
}
