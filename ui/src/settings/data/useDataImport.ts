// The data screen's import: stage a file (the desktop window's open dialog, or an upload in
// pieces from a browser tab, since one bridge frame may not exceed 32 MB), show the preview
// the core computed, and apply it on confirmation. The core reads and writes; this only
// moves bytes and shows what it answers.
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { importApi, type ImportFailure, type ImportPreview } from '../../api/imports'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'

const log = createLogger('DataImport')

/** Raw bytes per upload piece: well inside one bridge frame once base64 has grown them by a third. */
export const CHUNK_BYTES = 4 * 1024 * 1024

export type ImportPhase = 'idle' | 'choosing' | 'uploading' | 'reading' | 'ready' | 'importing'

export function toBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary)
}

class ImportError extends Error {
  constructor(readonly key: string) {
    super(key)
  }
}

function failureKey(res: ImportFailure | undefined): string {
  return res?.errorKey || 'dataImport.failed'
}

export function useDataImport(options: { chunkBytes?: number } = {}) {
  const chunkBytes = options.chunkBytes ?? CHUNK_BYTES
  const phase = ref<ImportPhase>('idle')
  const uploaded = ref(0) // percent of the file sent
  const preview = ref<ImportPreview | null>(null)
  const errorKey = ref<string | null>(null)

  function fail(key: string): void {
    errorKey.value = key
    phase.value = 'idle'
    preview.value = null
    toast.error(t(key))
  }

  async function showPreview(importId: string): Promise<void> {
    phase.value = 'reading'
    const res = await importApi.preview(importId)
    if (!res?.success) throw new ImportError(failureKey(res))
    preview.value = res
    phase.value = 'ready'
  }

  /** The dialog in the desktop window; false when the page must offer its own file input. */
  async function chooseFile(): Promise<boolean> {
    if (phase.value !== 'idle' && phase.value !== 'ready') return true
    await discard()
    errorKey.value = null
    phase.value = 'choosing'
    try {
      const res = await importApi.chooseFile()
      if (!res?.success) {
        phase.value = 'idle'
        if (res?.upload) return false
        if (!res?.cancelled) throw new ImportError(failureKey(res))
        return true
      }
      await showPreview(res.importId)
    } catch (err) {
      log.error('导入文件失败:', err)
      fail(err instanceof ImportError ? err.key : 'dataImport.failed')
    }
    return true
  }

  async function uploadFile(file: File): Promise<void> {
    await discard()
    errorKey.value = null
    phase.value = 'uploading'
    uploaded.value = 0
    let importId = ''
    try {
      const begun = await importApi.begin(file.name, file.size)
      if (!begun?.success) throw new ImportError(failureKey(begun))
      importId = begun.importId
      for (let offset = 0; offset < file.size; offset += chunkBytes) {
        const piece = new Uint8Array(await file.slice(offset, offset + chunkBytes).arrayBuffer())
        const res = await importApi.chunk(importId, offset, toBase64(piece))
        if (!res?.success) throw new ImportError(failureKey(res))
        uploaded.value = Math.round(((offset + piece.length) / file.size) * 100)
      }
      await showPreview(importId)
    } catch (err) {
      log.error('导入文件失败:', err)
      if (importId) void importApi.discard(importId).catch(() => undefined)
      fail(err instanceof ImportError ? err.key : 'dataImport.failed')
    }
  }

  async function confirm(): Promise<void> {
    const shown = preview.value
    if (!shown || phase.value !== 'ready') return
    phase.value = 'importing'
    try {
      const res = await importApi.apply(shown.importId)
      if (!res?.success) throw new ImportError(failureKey(res))
      preview.value = null
      phase.value = 'idle'
      toast.success(t('dataImport.success', { chats: res.chats, messages: res.messages, providers: res.providers }))
    } catch (err) {
      log.error('导入失败:', err)
      fail(err instanceof ImportError ? err.key : 'dataImport.failed')
    }
  }

  async function discard(): Promise<void> {
    const shown = preview.value
    preview.value = null
    if (phase.value === 'ready') phase.value = 'idle'
    if (shown) await importApi.discard(shown.importId).catch(() => undefined)
  }

  return { phase, uploaded, preview, errorKey, chooseFile, uploadFile, confirm, discard }
}
