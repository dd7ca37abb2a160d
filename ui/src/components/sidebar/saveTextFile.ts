// Saving a text file: the native save dialog in the desktop window, a browser download
// elsewhere (the core answers `download: true` to a browser client) or when the dialog fails.
import { hostSaveFile, type SaveFilter } from '../../api/chats'
import { createLogger } from '../../lib/logger'

const log = createLogger('saveTextFile')

export function downloadText(fileName: string, text: string, mimeType: string): void {
  const blob = new Blob([text], { type: `${mimeType};charset=utf-8` })
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = fileName
  a.rel = 'noopener'
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
  // The click has started the download; the address is no longer needed.
  setTimeout(() => URL.revokeObjectURL(url), 0)
}

/** True when the text was saved or offered for download, false when the user cancelled. */
export async function saveTextFile(fileName: string, text: string, filters: SaveFilter[], mimeType: string): Promise<boolean> {
  try {
    const res = await hostSaveFile(fileName, text, filters)
    if (res?.success) return true
    if (res?.cancelled) return false
    if (!res?.download) log.warn(res?.error ?? 'save failed')
  } catch (err) {
    log.warn(err)
  }
  downloadText(fileName, text, mimeType)
  return true
}
