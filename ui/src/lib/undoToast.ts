// The toast after a deletion: the deletion has happened, and for a few seconds Undo puts
// back what it took (the core keeps it a little longer than the toast shows).
import { toast } from 'vue-sonner'
import { undoDelete } from '../api/messages'
import { t } from '../i18n'
import { createLogger } from './logger'

const log = createLogger()

export const UNDO_TOAST_MS = 6000

/** Shows `text` with an Undo action when the core gave a token; `afterUndo` runs once it is undone. */
export function offerUndo(text: string, token: string | undefined, afterUndo?: () => void | Promise<void>): void {
  if (!token) {
    toast.success(text)
    return
  }
  toast.success(text, {
    duration: UNDO_TOAST_MS,
    action: { label: t('common.undo'), onClick: () => void undo(token, afterUndo) },
  })
}

async function undo(token: string, afterUndo?: () => void | Promise<void>): Promise<void> {
  try {
    const res = await undoDelete(token)
    if (!res?.success) {
      toast.error(res?.errorKey ? t(res.errorKey) : res?.error || t('messages.undoExpired'))
      return
    }
    await afterUndo?.()
    toast.success(t('messages.restored'))
  } catch (err) {
    log.error('Undo failed:', err)
    toast.error((err instanceof Error && err.message) || t('messages.undoExpired'))
  }
}
