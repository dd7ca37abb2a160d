// The application settings record as the core sends it (merged over the defaults).
export type ThemeSetting = 'system' | 'light' | 'dark'

export interface SettingsRecord {
  currentModel: string
  currentProvider: string
  defaultModelTemperature: number | null
  defaultModelMaxTokens: number | null
  enableAiSummary: boolean
  enableSeparateSummaryModel: boolean
  summaryModel: string
  summaryProvider: string
  /** Masked by the core when set: the secret itself never reaches the page. */
  summaryApiKey: string | null
  summaryBaseURL: string | null
  enableSeparateMemoryModel: boolean
  memoryModel: string
  memoryProvider: string
  enableDefaultModel: boolean
  defaultModel: string
  defaultProvider: string
  enableGlobalShortcut: boolean
  globalShortcut: string
  sendMessageWithModifier: boolean
  newChatShortcut: string
  showTokenUsage: boolean
  theme: ThemeSetting
  messageScrollBehavior: 'bottom' | 'top'
  showEditConfigMenu: boolean
  showGlobalShortcutSettings: boolean
  enableUserExperienceImprovement: boolean
  /** The desktop window's GPU compositing; absent means "auto" (on only with a GPU renderer). */
  hardwareAcceleration?: 'auto' | 'on' | 'off'
  mcpConnectTimeoutSeconds: number
  mcpToolCallTimeoutSeconds: number
  webReaderUrl: string
}

export type SettingsKey = keyof SettingsRecord

/**
 * Stand-in used until the core's record arrives (and by tests). The core owns the real
 * defaults and the merge; this copy only keeps the page typed before the first answer.
 */
export function placeholderSettings(userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent): SettingsRecord {
  return {
    currentModel: '',
    currentProvider: '',
    defaultModelTemperature: null,
    defaultModelMaxTokens: null,
    enableAiSummary: true,
    enableSeparateSummaryModel: false,
    summaryModel: '',
    summaryProvider: '',
    summaryApiKey: null,
    summaryBaseURL: null,
    enableSeparateMemoryModel: false,
    memoryModel: '',
    memoryProvider: '',
    enableDefaultModel: false,
    defaultModel: '',
    defaultProvider: '',
    enableGlobalShortcut: false,
    globalShortcut: userAgent.includes('Mac') ? 'Option+Shift+Space' : 'Alt+Shift+Space',
    sendMessageWithModifier: false,
    newChatShortcut: 'CommandOrControl+N',
    showTokenUsage: true,
    theme: 'system',
    messageScrollBehavior: 'bottom',
    showEditConfigMenu: true,
    showGlobalShortcutSettings: false,
    enableUserExperienceImprovement: true,
    mcpConnectTimeoutSeconds: 15,
    mcpToolCallTimeoutSeconds: 120,
    webReaderUrl: 'https://r.jina.ai',
  }
}

export const SETTINGS_KEYS = Object.keys(placeholderSettings('')) as SettingsKey[]
