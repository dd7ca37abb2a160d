// Shows the toasts the core hands back with an operation's answer.
import { toast } from 'vue-sonner'
import type { Notice } from '../../api/providers'
import { t } from '../../i18n'

/** The notice in the interface language when the core names its catalogue text, else its own words. */
export function noticeText(n: Notice): string {
  if (!n.messageKey) return n.message
  const text = t(n.messageKey, n.params)
  return text !== n.messageKey ? text : n.message
}

export function showNotices(notices: readonly Notice[] | undefined): void {
  for (const n of notices ?? []) {
    const text = noticeText(n)
    if (n.type === 'success') toast.success(text)
    else if (n.type === 'error') toast.error(text)
    else if (n.type === 'warning') toast.warning(text)
    else toast.info(text)
  }
}
