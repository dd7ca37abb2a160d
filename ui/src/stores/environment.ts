// "environment": platform facts, host state and a few display switches.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { hasDesktopHost } from '../bridge'
import { boolCodec, jsonCodec, persistedRef, textCodec } from '../lib/persisted'
import { isMobile as detectMobile, isWindows } from '../lib/platform'

export interface UpdateInfo {
  version: string
  notes: string
  date: string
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
  const autoUpdateDisabled = ref(false)

  const updateAvailable = persistedRef('update/available', false, boolCodec)
  const updateDownloaded = persistedRef('update/downloaded', false, boolCodec)
  const updateInfo = persistedRef<UpdateInfo>('update/info', { version: '', notes: '', date: '' }, jsonCodec<UpdateInfo>())
  const updateDownloadPath = persistedRef('update/downloadPath', '', textCodec)

  function setFullscreen(value: boolean): void {
    isFullscreen.value = isElectronEnv.value && value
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
    updateAvailable,
    updateDownloaded,
    updateInfo,
    updateDownloadPath,
    setFullscreen,
    setThemeStatus,
  }
})
