// The text of a failed core call in the interface language. The core names its own failures
// with a catalogue code (`errorKey`) next to its text; a text without a known code (a
// server's own words) is shown as it came, and the caller's fallback covers no text at all.
import { t } from '../i18n'

export interface FailureRecord {
  error?: string
  errorKey?: string
}

export function failureText(res: FailureRecord | null | undefined, fallbackKey: string): string {
  if (res?.errorKey) {
    const text = t(res.errorKey)
    if (text !== res.errorKey) return text
  }
  return res?.error || t(fallbackKey)
}
