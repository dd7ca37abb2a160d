// Images chosen or dropped onto one composer: stored at once in the image store, shown as
// thumbnails until sent or removed.
import { getCurrentScope, onScopeDispose, ref, shallowRef } from 'vue'
import { toast } from 'vue-sonner'
import { addImage, deleteImage } from '../../api/chats'
import { t } from '../../i18n'
import { failureText, type FailureRecord } from '../../lib/failure'
import { logger } from '../../lib/logger'
import type { PendingImage } from './rules'

class ImageRefused extends Error {
  constructor(readonly record: FailureRecord | undefined) {
    super(record?.error || 'image store refused the image')
  }
}

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const text = String(reader.result ?? '')
      resolve(text.slice(text.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error ?? new Error('read failed'))
    reader.readAsDataURL(file)
  })
}

export function isImageFile(file: Pick<File, 'type'>): boolean {
  return (file.type || '').startsWith('image/')
}

export function usePendingImages() {
  const pendingImages = shallowRef<PendingImage[]>([])
  const isProcessingImage = ref(false)
  const isDragOver = ref(false)

  /** Adds a batch; a batch arriving while one is processed is ignored. */
  async function processFiles(files: readonly File[]): Promise<void> {
    if (isProcessingImage.value) return
    isProcessingImage.value = true
    try {
      for (const file of files) {
        if (!isImageFile(file)) {
          toast.error(t('chat.editArea.images.notAnImage', { name: file.name }))
          continue
        }
        const base64 = await readBase64(file)
        const res = await addImage(file.name, file.type, base64)
        if (!res?.success || typeof res.imageId !== 'number') throw new ImageRefused(res)
        const item: PendingImage = {
          imageId: res.imageId,
          previewUrl: URL.createObjectURL(file),
          alt: file.name,
          mimeType: file.type,
          file,
        }
        pendingImages.value = [...pendingImages.value, item]
      }
    } catch (err) {
      logger.error('usePendingImages: 处理图片失败:', err)
      // The store's own failure names its text and cause; anything else asks for a retry.
      const coded = err instanceof ImageRefused && err.record?.errorKey
      toast.error(coded ? failureText(err.record, 'chat.editArea.images.processFailed') : t('chat.editArea.images.processFailed'))
    } finally {
      isProcessingImage.value = false
    }
  }

  /** Files dropped on the composer: only images count. */
  async function handleDrop(files: readonly File[]): Promise<void> {
    isDragOver.value = false
    const images = files.filter(isImageFile)
    if (images.length === 0) {
      toast.error(t('chat.editArea.images.dropImages'))
      return
    }
    await processFiles(images)
  }

  async function removeImage(index: number, imageId: number): Promise<void> {
    let at = pendingImages.value[index]?.imageId === imageId ? index : -1
    if (at < 0) at = pendingImages.value.findIndex((p) => p.imageId === imageId)
    if (at < 0) {
      toast.error(t('chat.editArea.images.removeMissing'))
      return
    }
    const item = pendingImages.value[at]
    try {
      const res = await deleteImage(item.imageId)
      if (res && res.success === false) throw new Error(res.error || 'delete failed')
      URL.revokeObjectURL(item.previewUrl)
      pendingImages.value = pendingImages.value.filter((p) => p !== item)
    } catch (err) {
      logger.error('usePendingImages: 移除图片失败:', err)
      toast.error(t('chat.editArea.images.removeFailed'))
    }
  }

  /** After a send: the previews go, the stored images stay (the message refers to them). */
  function clearPendingImages(): void {
    for (const p of pendingImages.value) URL.revokeObjectURL(p.previewUrl)
    pendingImages.value = []
  }

  if (getCurrentScope()) onScopeDispose(clearPendingImages)

  return { pendingImages, isProcessingImage, isDragOver, processFiles, handleDrop, removeImage, clearPendingImages }
}
