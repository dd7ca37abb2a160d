// Theme resolution: the `theme` setting, or the system's colour scheme when it is "system".
import { computed, effectScope, ref, watch, type ComputedRef, type EffectScope } from 'vue'
import { useSettingsStore } from '../stores/settings'
import type { ThemeSetting } from '../stores/settingsTypes'

export type ResolvedTheme = 'dark' | 'light'

const systemPrefersDark = ref(false)
let mediaQuery: MediaQueryList | null = null
let scope: EffectScope | null = null

function followSystemScheme(): void {
  if (mediaQuery || typeof matchMedia !== 'function') return
  mediaQuery = matchMedia('(prefers-color-scheme: dark)')
  systemPrefersDark.value = mediaQuery.matches
  mediaQuery.addEventListener?.('change', (e) => (systemPrefersDark.value = e.matches))
}

export function useTheme(): {
  currentTheme: ComputedRef<ResolvedTheme>
  applyTheme: (resolved: ResolvedTheme) => void
  setTheme: (value: ThemeSetting) => void
} {
  const settings = useSettingsStore()
  followSystemScheme()

  const currentTheme = computed<ResolvedTheme>(() => {
    const theme = settings.theme
    if (theme === 'system') return systemPrefersDark.value ? 'dark' : 'light'
    return theme
  })

  function applyTheme(resolved: ResolvedTheme): void {
    const root = document.documentElement
    root.classList.remove('light', 'dark')
    const value = settings.theme === 'system' ? resolved : settings.theme
    if (value === 'dark') root.classList.add('dark')
    root.setAttribute('data-theme', value)
  }

  function setTheme(value: ThemeSetting): void {
    settings.theme = value
  }

  if (!scope) {
    scope = effectScope(true)
    scope.run(() => watch(currentTheme, applyTheme, { immediate: true }))
  }

  return { currentTheme, applyTheme, setTheme }
}

/** Test hook: drop the document watcher and the system-scheme subscription. */
export function resetThemeForTests(): void {
  scope?.stop()
  scope = null
  mediaQuery = null
  systemPrefersDark.value = false
}
