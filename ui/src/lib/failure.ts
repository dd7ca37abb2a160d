// The text of a failed core call in the interface language. The core names its own failures
// with a catalogue code (`errorKey`) next to its text; a text without a known code (a
// server's own words) is shown as it came, and the caller's fallback covers no text at all.
import { t } from '../i18n'

export interface FailureRecord {
  error?: string
  errorKey?: string
  /** The code's placeholders; `detail` is the cause's own words, shown after the text. */
  errorParams?: Record<string, string | number>
}

export function failureText(res: FailureRecord | null | undefined, fallbackKey: string): string {
  if (res?.errorKey) {
    const text = t(res.errorKey, res.errorParams)
    const detail = res.errorParams?.detail
    if (text !== res.errorKey) return detail === undefined || detail === '' ? text : t('errors.withDetail', { text, detail })
  }
  return res?.error || t(fallbackKey)
}
