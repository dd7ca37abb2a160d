// The temperature and token limit a request uses when the conversation sets neither, from the
// core (read once per page).
import { ref, type Ref } from 'vue'
import { call } from '../../bridge'
import { createLogger } from '../../lib/logger'

export interface RequestDefaults {
  temperature: number
  maxTokens: number
}

const log = createLogger('useRequestDefaults')
const loaded = ref<RequestDefaults | null>(null)
let loading: Promise<void> | null = null

export function useRequestDefaults(): Ref<RequestDefaults | null> {
  loading ??= call<{ success?: boolean } & Partial<RequestDefaults>>('chat.requestDefaults')
    .then((res) => {
      if (typeof res?.temperature === 'number' && typeof res?.maxTokens === 'number')
        loaded.value = { temperature: res.temperature, maxTokens: res.maxTokens }
    })
    .catch((err) => {
      log.warn('Failed to read the request defaults:', err)
      loading = null
    })
  return loaded
}
