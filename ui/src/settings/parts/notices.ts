// Shows the toasts the core hands back with an operation's answer.
import { toast } from 'vue-sonner'
import type { Notice } from '../../api/providers'

export function showNotices(notices: readonly Notice[] | undefined): void {
  for (const n of notices ?? []) {
    if (n.type === 'success') toast.success(n.message)
    else if (n.type === 'error') toast.error(n.message)
    else if (n.type === 'warning') toast.warning(n.message)
    else toast.info(n.message)
  }
}
