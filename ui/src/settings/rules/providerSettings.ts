// Rules of the provider settings page that only the screen needs.
import type { ProviderSnapshot } from '../../api/providers'

/** Below this inner width the page shows the list or the panel, not both. */
export const COMPACT_WIDTH = 900

export function isCompactWidth(width: number): boolean {
  return width < COMPACT_WIDTH
}

/** Whether a typed base URL parses as an absolute URL (empty text is not checked). */
export function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text)
    return true
  } catch {
    return false
  }
}

/** The provider to select: the current one when listed, else the first, else none. */
export function initialSelection(list: readonly Pick<ProviderSnapshot, 'key'>[], currentProvider: string): string {
  if (currentProvider && list.some((p) => p.key === currentProvider)) return currentProvider
  return list[0]?.key ?? ''
}
