// "environment": platform facts, host state and a few display switches.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getBridge, hasDesktopHost } from '../bridge'
import { createLogger } from '../lib/logger'
import { boolCodec, jsonCodec, persistedRef, textCodec } from '../lib/persisted'
import { isMobile as detectMobile, isWindows } from '../lib/platform'

export interface UpdateInfo {
  version: string
  notes: string
  date: string
}

/** The core's update service (`update.status`, pushed as `update.changed`). */
export interface UpdateStatus {
  enabled: boolean
  reason: string
  phase: 'idle' | 'checking' | 'downloading' | 'installing' | 'installed'
  progress?: { downloaded: number; total: number; percent: number }
  installedVersion?: string
}

const log = createLogger()

interface WindowState {
  success?: boolean
  error?: string
  fullscreen?: boolean
}

export const useEnvironmentStore = defineStore('environment', () => {
  const isWin = ref(isWindows())
  const isMobile = ref(detectMobile())
  const isDesktop = ref(!isMobile.value)
  const isElectronEnv = ref(hasDesktopHost())
  // Follows the host window; stays false in a browser tab.
  const isFullscreen = ref(false)
  const themeStatus = persistedRef<string>('theme-status', 'dark', textCodec)
  const showSomeShortCuts = persistedRef('ui/showSomeShortCuts', false, boolCodec)
  const updateStatus = ref<UpdateStatus | null>(null)
  // The build switch: a distribution package's program leaves updates to the package manager.
  const autoUpdateDisabled = computed(() => updateStatus.value?.reason === 'packageManager')

  const updateAvailable = persistedRef('update/available', false, boolCodec)
  const updateDownloaded = persistedRef('update/downloaded', false, boolCodec)
  const updateInfo = persistedRef<UpdateInfo>('update/info', { version: '', notes: '', date: '' }, jsonCodec<UpdateInfo>())
  const updateDownloadPath = persistedRef('update/downloadPath', '', textCodec)

  function setFullscreen(value: boolean): void {
    isFullscreen.value = isElectronEnv.value && value
  }

  // Inside the desktop window: read the full-screen state now and after every change of the
  // window (the host pushes host.window.changed on resizes and full-screen switches).
  if (isElectronEnv.value) {
    const bridge = getBridge()
    bridge
      .call<WindowState>('host.window.getState')
      .then((state) => {
        if (state?.success === false) throw new Error(state.error ?? 'unknown error')
        setFullscreen(state?.fullscreen === true)
      })
      .catch((err) => log.warn('Failed to get fullscreen state:', err))
    try {
      bridge.on('host.window.changed', (state: WindowState) => {
        try {
          setFullscreen(state?.fullscreen === true)
        } catch (err) {
          log.warn('Failed to update fullscreen state after resize:', err)
        }
      })
    } catch (err) {
      log.warn('Failed to subscribe to window resize events:', err)
    }
    bridge
      .call<UpdateStatus & { success?: boolean }>('update.status')
      .then((status) => {
        if (status?.success !== false) updateStatus.value = status
      })
      .catch((err) => log.warn('Failed to read the update status:', err))
    bridge.on('update.changed', (status: UpdateStatus) => {
      updateStatus.value = status
    })
  }

  function setThemeStatus(value: 'dark' | 'light'): void {
    themeStatus.value = value
  }

  return {
    isWin,
    isMobile,
    isDesktop,
    isElectronEnv,
    isFullscreen,
    themeStatus,
    showSomeShortCuts,
    autoUpdateDisabled,
    updateStatus,
    updateAvailable,
    updateDownloaded,
    updateInfo,
    updateDownloadPath,
    setFullscreen,
    setThemeStatus,
  }
})
