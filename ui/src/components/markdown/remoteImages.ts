// Remote images in model answers wait for a click: an address in a reply can be a tracking
// beacon planted by a prompt injection. The interface setting "ui/autoLoadRemoteImages" (the
// text "true") loads them at once.
import { readonly, ref, type Ref } from 'vue'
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
