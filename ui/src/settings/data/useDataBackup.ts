// Backup to the user's WebDAV folder: the server settings, "Back up now", the list on the server
// and restore. The core does the work and the checks; this mirrors its answers and progress.
import { computed, onBeforeUnmount, onMounted, reactive, ref } from 'vue'
import { toast } from 'vue-sonner'
import { getBridge } from '../../bridge'
import { t } from '../../i18n'

export interface BackupSettings {
  url: string
  user: string
  password: string
  hasPassword: boolean
  autoBackup: boolean
  intervalHours: number
  lastBackupAt: number | null
  lastError: string | null
}

export interface BackupEntry {
  name: string
  createdAt: string
  machine: string
  size: number
  thisMachine: boolean
}

export interface BackupProgress {
  operation: 'backup' | 'restore'
  phase: string
  done: number
  total: number
}

interface Failure {
  success: false
  error?: string
  errorKey?: string
}

/** The catalogue text of a failed answer, falling back to the core's own words. */
export function failureText(res: Partial<Failure> | undefined): string {
  if (res?.errorKey) {
    const text = t(res.errorKey)
    if (text !== res.errorKey) return text
  }
  return res?.error || t('backup.error.unknown')
}

/** "12.3 MB" style sizes. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  const units = ['KB', 'MB', 'GB', 'TB']
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`
}

export const INTERVAL_CHOICES = [1, 6, 12, 24, 72, 168] as const

export function useDataBackup() {
  const bridge = getBridge()
  const form = reactive({ url: '', user: '', password: '', autoBackup: false, intervalHours: 24 })
  const stored = ref<BackupSettings | null>(null)
  const machine = ref('')
  const backups = ref<BackupEntry[]>([])
  const listError = ref('')
  const busy = ref<'' | 'saving' | 'backup' | 'restore' | 'list' | 'delete'>('')
  const progress = ref<BackupProgress | null>(null)
  const restarting = ref(false)
  const configured = computed(() => !!stored.value?.url)
  const percent = computed(() => {
    const p = progress.value
    return p && p.total > 0 ? Math.min(100, Math.round((p.done / p.total) * 100)) : null
  })

  function take(settings: BackupSettings): void {
    stored.value = settings
    Object.assign(form, {
      url: settings.url,
      user: settings.user,
      password: settings.password,
      autoBackup: settings.autoBackup,
      intervalHours: settings.intervalHours,
    })
  }

  async function load(): Promise<void> {
    const res = await bridge.call<{ success: boolean; settings: BackupSettings; machine: string }>('backup.getSettings')
    if (res?.success) {
      take(res.settings)
      machine.value = res.machine
      if (res.settings.url) await refresh()
    }
  }

  async function save(): Promise<boolean> {
    busy.value = 'saving'
    try {
      const res = await bridge.call<{ success: boolean; settings?: BackupSettings } & Partial<Failure>>('backup.setSettings', {
        url: form.url,
        user: form.user,
        password: form.password,
        autoBackup: form.autoBackup,
        intervalHours: Number(form.intervalHours),
      })
      if (!res?.success || !res.settings) {
        toast.error(failureText(res))
        return false
      }
      take(res.settings)
      toast.success(t('backup.saved'))
      return true
    } finally {
      busy.value = ''
    }
  }

  async function refresh(): Promise<void> {
    if (busy.value === 'list') return
    busy.value = busy.value || 'list'
    try {
      const res = await bridge.call<{ success: boolean; backups?: BackupEntry[] } & Partial<Failure>>('backup.list')
      if (res?.success && res.backups) {
        backups.value = res.backups
        listError.value = ''
      } else {
        listError.value = failureText(res)
      }
    } finally {
      if (busy.value === 'list') busy.value = ''
    }
  }

  async function backUpNow(): Promise<void> {
    if (busy.value) return
    busy.value = 'backup'
    try {
      const res = await bridge.call<{ success: boolean; name?: string } & Partial<Failure>>('backup.run')
      if (res?.success) toast.success(t('backup.done'))
      else toast.error(failureText(res))
    } finally {
      busy.value = ''
      progress.value = null
    }
    await refresh()
  }

  async function restore(entry: BackupEntry): Promise<void> {
    if (busy.value) return
    busy.value = 'restore'
    try {
      const res = await bridge.call<{ success: boolean; restarting?: boolean } & Partial<Failure>>('backup.restore', { name: entry.name })
      if (!res?.success) toast.error(failureText(res))
      else if (res.restarting) restarting.value = true
      else toast.info(t('backup.restartToFinish'))
    } finally {
      busy.value = ''
      progress.value = null
    }
  }

  async function remove(entry: BackupEntry): Promise<void> {
    if (busy.value) return
    busy.value = 'delete'
    try {
      const res = await bridge.call<{ success: boolean } & Partial<Failure>>('backup.delete', { name: entry.name })
      if (!res?.success) toast.error(failureText(res))
    } finally {
      busy.value = ''
    }
    await refresh()
  }

  const stops: (() => void)[] = []
  onMounted(() => {
    stops.push(bridge.on('backup.progress', (p) => (progress.value = p as BackupProgress)))
    stops.push(
      bridge.on('backup.changed', (p) => {
        const settings = (p as { settings: BackupSettings }).settings
        stored.value = settings
      }),
    )
    stops.push(bridge.on('backup.restored', () => (restarting.value = true)))
    // A core that cannot answer (a window whose core is gone) leaves the form empty and says so.
    void load().catch(() => (listError.value = failureText(undefined)))
  })
  onBeforeUnmount(() => stops.forEach((stop) => stop()))

  return { form, stored, machine, backups, listError, busy, progress, percent, restarting, configured, save, refresh, backUpNow, restore, remove }
}
