// Product analytics, off unless the build names a script. VITE_ZV_ANALYTICS_SRC (and
// optionally VITE_ZV_ANALYTICS_SITE_ID) configure it; without them no client exists and no
// third-party script is ever requested. When configured, the script is loaded only while
// the user's `enableUserExperienceImprovement` setting is on, and removed when it turns off.
import { createLogger } from '../lib/logger'

const log = createLogger('Analytics')

export interface AnalyticsConfig {
  src: string
  siteId?: string
}

export function analyticsConfig(env: Record<string, unknown> = import.meta.env): AnalyticsConfig | null {
  const src = typeof env.VITE_ZV_ANALYTICS_SRC === 'string' ? env.VITE_ZV_ANALYTICS_SRC.trim() : ''
  if (!src) return null
  try {
    if (new URL(src).protocol !== 'https:') return null
  } catch {
    return null
  }
  const siteId = typeof env.VITE_ZV_ANALYTICS_SITE_ID === 'string' ? env.VITE_ZV_ANALYTICS_SITE_ID : undefined
  return { src, siteId }
}

const SCRIPT_ID = 'zv-analytics'

/** Loads or unloads the analytics script to match the user's consent. */
export function applyAnalyticsConsent(enabled: boolean, config: AnalyticsConfig | null = analyticsConfig(), doc: Document = document): void {
  const existing = doc.getElementById(SCRIPT_ID)
  if (!config || !enabled) {
    if (existing) {
      existing.remove()
      log.info('Analytics stopped')
    }
    return
  }
  if (existing) return
  const script = doc.createElement('script')
  script.id = SCRIPT_ID
  script.defer = true
  script.src = config.src
  if (config.siteId) script.dataset.siteId = config.siteId
  doc.head.appendChild(script)
}
