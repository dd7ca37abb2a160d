// The interface catalogue: two languages, dotted keys, "{name}" placeholders and nothing else.
import { computed, ref, type App, type ComputedRef, type Ref } from 'vue'
import { kv } from '../lib/kv'
import { createLogger } from '../lib/logger'
import enUS from './en-US'
import zhCN from './zh-CN'

const log = createLogger('i18n')

export type LocaleCode = 'zh-CN' | 'en-US'
export type Catalogue = { [key: string]: string | Catalogue }
export type TranslateParams = Record<string, string | number>

export const LOCALE_KEY = 'zentrova-locale'
export const FALLBACK_LOCALE: LocaleCode = 'zh-CN'

export const LOCALES: readonly { code: LocaleCode; name: string }[] = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'en-US', name: 'English' },
]

export const catalogues: Record<LocaleCode, Catalogue> = { 'zh-CN': zhCN, 'en-US': enUS }

export function isSupportedLocale(code: unknown): code is LocaleCode {
  return code === 'zh-CN' || code === 'en-US'
}

/**
 * The stored choice when it is supported; otherwise the system tag, by its language part:
 * Chinese for any Chinese tag, English for everything else (C and POSIX included).
 */
export function detectLocale(stored: string | null | undefined, systemTag: string | null | undefined): LocaleCode {
  if (isSupportedLocale(stored)) return stored
  const tag = systemTag ?? ''
  if (isSupportedLocale(tag)) return tag
  const language = tag.split('-')[0].toLowerCase()
  return language === 'zh' ? 'zh-CN' : 'en-US'
}

const PLURAL_CATEGORIES = new Set(['zero', 'one', 'two', 'few', 'many', 'other'])

/** A text that depends on a count: `{ one: '{count} step', other: '{count} steps' }` (`other` always there). */
export function isPluralNode(node: string | Catalogue | undefined): node is Catalogue {
  return (
    typeof node === 'object' &&
    typeof node.other === 'string' &&
    Object.entries(node).every(([k, v]) => PLURAL_CATEGORIES.has(k) && typeof v === 'string')
  )
}

function lookupNode(catalogue: Catalogue, key: string): string | Catalogue | undefined {
  let node: string | Catalogue | undefined = catalogue
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined
    node = node[part]
  }
  return node
}

/** The text of a key; a text that depends on a count is picked for `count` by the language's plural rules. */
export function lookup(catalogue: Catalogue, key: string, count?: number, code: LocaleCode = FALLBACK_LOCALE): string | undefined {
  const node = lookupNode(catalogue, key)
  if (typeof node === 'string') return node
  if (!isPluralNode(node)) return undefined
  const category = typeof count === 'number' ? new Intl.PluralRules(code).select(count) : 'other'
  const text = node[category] ?? node.other
  return typeof text === 'string' ? text : undefined
}

/** Replaces each {name} by the parameter of that name; unknown names stay as written. */
export function fill(text: string, params?: TranslateParams): string {
  if (!params) return text
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  )
}

export function translate(code: LocaleCode, key: string, params?: TranslateParams): string {
  const count = typeof params?.count === 'number' ? params.count : undefined
  const text = lookup(catalogues[code], key, count, code) ?? lookup(catalogues[FALLBACK_LOCALE], key, count, FALLBACK_LOCALE) ?? key
  return fill(text, params)
}

const current = ref<LocaleCode>(FALLBACK_LOCALE)

/** Observable current language. */
export const locale: Readonly<Ref<LocaleCode>> = current

export function t(key: string, params?: TranslateParams): string {
  return translate(current.value, key, params)
}

/** Picks the start language (after the key-value mirror is loaded). Nothing is written. */
export function initLocale(systemTag: string | undefined = typeof navigator === 'undefined' ? undefined : navigator.language): LocaleCode {
  let stored: string | null = null
  try {
    stored = kv.get(LOCALE_KEY)
  } catch (err) {
    log.warn('Failed to get stored locale setting:', err)
  }
  current.value = detectLocale(stored, systemTag)
  if (typeof document !== 'undefined') document.documentElement.lang = current.value
  return current.value
}

export function changeLocale(code: string): void {
  if (!isSupportedLocale(code)) {
    log.warn(`Unsupported locale: ${code}`)
    return
  }
  current.value = code
  try {
    kv.set(LOCALE_KEY, code)
  } catch (err) {
    log.warn('Failed to save locale setting:', err)
  }
  if (typeof document !== 'undefined') document.documentElement.lang = code
  const name = LOCALES.find((l) => l.code === code)!.name
  log.info(`Language switched to: ${name} (${code})`)
}

export function useI18n(): {
  t: typeof t
  locale: Readonly<Ref<LocaleCode>>
  currentLocale: LocaleCode
  changeLocale: typeof changeLocale
  availableLocales: ComputedRef<{ code: LocaleCode; name: string }[]>
} {
  const availableLocales = computed(() =>
    LOCALES.map((l) => {
      const key = l.code === 'zh-CN' ? 'settings.language.zhCN' : 'settings.language.enUS'
      const found = lookup(catalogues[current.value], key)
      return { code: l.code, name: found ?? l.name }
    }),
  )
  return { t, locale, currentLocale: current.value, changeLocale, availableLocales }
}

/** Makes $t available in every template. */
export const i18nPlugin = {
  install(app: App) {
    app.config.globalProperties.$t = t
  },
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: typeof t
  }
}
