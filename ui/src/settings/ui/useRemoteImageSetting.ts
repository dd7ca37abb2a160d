// The switch for loading remote images in answers without a click, kept in the key-value
// store as "true"/"false" under "ui/autoLoadRemoteImages" (the message renderer reads it).
import { computed, onBeforeUnmount, ref } from 'vue'
import { kv } from '../../lib/kv'

export const AUTO_LOAD_REMOTE_IMAGES = 'ui/autoLoadRemoteImages'

export function useRemoteImageSetting() {
  const current = ref(kv.get(AUTO_LOAD_REMOTE_IMAGES) === 'true')
  const unsub = kv.subscribe(AUTO_LOAD_REMOTE_IMAGES, (v) => (current.value = v === 'true'))
  const unsubCleared = kv.onCleared(() => (current.value = false))
  onBeforeUnmount(() => {
    unsub()
    unsubCleared()
  })
  return computed({
    get: () => current.value,
    set: (on: boolean) => {
      current.value = on
      kv.set(AUTO_LOAD_REMOTE_IMAGES, on ? 'true' : 'false')
    },
  })
}
