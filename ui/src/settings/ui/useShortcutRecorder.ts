// Recording the global shortcut in a read-only field. The value is only stored: this version
// registers nothing with the operating system.
import { ref } from 'vue'
import { t } from '../../i18n'
import { useSettingsStore } from '../../stores/settings'
import { defaultGlobalShortcut, isMacUserAgent, recordShortcut } from '../rules/shortcut'

export function useShortcutRecorder() {
  const settings = useSettingsStore()
  const mac = isMacUserAgent()
  const isRecording = ref(false)
  const error = ref('')
  const fieldText = ref('')

  function apply(shortcut: string, field?: HTMLInputElement | null): void {
    try {
      settings.globalShortcut = shortcut
      error.value = ''
      isRecording.value = false
      field?.blur()
    } catch (err) {
      error.value = t('settings.uiSettings.shortcutUpdateFailed', { message: err instanceof Error ? err.message : String(err) })
    }
  }

  function onFocus(): void {
    isRecording.value = true
  }

  function onBlur(): void {
    isRecording.value = false
    setTimeout(() => (fieldText.value = ''), 100)
  }

  function onKeydown(e: KeyboardEvent): void {
    e.preventDefault()
    e.stopPropagation()
    const result = recordShortcut(e, mac)
    if (result.kind === 'continue') return
    if (result.kind === 'error') {
      error.value = result.message
      return
    }
    fieldText.value = result.shortcut
    apply(result.shortcut, e.target as HTMLInputElement | null)
  }

  function reset(): void {
    apply(defaultGlobalShortcut(mac))
  }

  function clearError(): void {
    error.value = ''
  }

  return { isRecording, error, fieldText, onFocus, onBlur, onKeydown, reset, clearError, mac }
}
