import { beforeEach, describe, expect, it, vi } from 'vitest'
import enUS from '../src/i18n/en-US'
import zhCN from '../src/i18n/zh-CN'
import {
  LOCALE_KEY,
  catalogues,
  changeLocale,
  isPluralNode,
  detectLocale,
  initLocale,
  locale,
  t,
  translate,
  useI18n,
  type Catalogue,
} from '../src/i18n'
import { kv } from '../src/lib/kv'
import { setupCore, flush } from './helpers'
import { SHOWN_KEYS } from './shownKeys'

function flatten(c: Catalogue, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [k, v] of Object.entries(c)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (typeof v === 'string') out.set(key, v)
    // A count-dependent text is one key; its forms must agree with each other.
    else if (isPluralNode(v)) out.set(key, v.other as string)
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv)
  }
  return out
}

const en = flatten(enUS)
const zh = flatten(zhCN)
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
const ALLOWED = new Set(['added', 'chats', 'count', 'detail', 'folder', 'id', 'index', 'max', 'message', 'messages', 'min', 'model', 'name', 'percent', 'provider', 'providers', 'removed', 'text', 'time', 'total', 'url', 'version'])

describe('catalogue', () => {
  it('has the same keys in both languages, except prompts.confirm in English only', () => {
    const onlyEn = [...en.keys()].filter((k) => !zh.has(k))
    const onlyZh = [...zh.keys()].filter((k) => !en.has(k))
    expect(onlyEn).toEqual(['prompts.confirm'])
    expect(onlyZh).toEqual([])
  })

  it('carries every key a screen shows, in both languages', () => {
    const missing = SHOWN_KEYS.filter((k) => !en.has(k) || !zh.has(k))
    expect(missing).toEqual([])
  })

  it('uses the same placeholders in both languages, from the known set only', () => {
    for (const [key, text] of en) {
      if (!zh.has(key)) continue
      expect(placeholders(zh.get(key)!), key).toEqual(placeholders(text))
      for (const name of placeholders(text)) expect(ALLOWED.has(name), `${key}: {${name}}`).toBe(true)
    }
  })

  it('has no other special syntax and no empty texts', () => {
    for (const [key, text] of [...en, ...zh]) {
      expect(text.trim().length, key).toBeGreaterThan(0)
      expect(text.replace(/\{\w+\}/g, ''), key).not.toMatch(/[{}]|@:|@\.|\|/)
    }
  })

  it('quotes the texts of the shared keys as given', () => {
    const cases: [string, string, string][] = [
      ['common.loading', 'Loading...', '加载中...'],
      ['chat.processing', 'This chat is processing messages, please try again later', '该会话正在处理消息，请稍后再试'],
      ['messages.modelsUpdated', 'Model list updated: added {added}, removed {removed}', '模型列表已更新：新增 {added} 个，移除 {removed} 个'],
      ['onboarding.welcome.title', 'Welcome to Zentrova', '欢迎使用 Zentrova'],
      ['settings.language.zhCN', '简体中文', '简体中文'],
      ['home.greeting', 'How can I help you?', '有什么可以帮忙的？'],
    ]
    for (const [key, e, z] of cases) {
      expect(en.get(key), key).toBe(e)
      expect(zh.get(key), key).toBe(z)
    }
  })
})

describe('lookup', () => {
  it('fills placeholders in both languages', () => {
    expect(translate('en-US', 'chat.searchStats', { count: 3, time: 12.5 })).toBe('Found 3 results in 12.5ms')
    expect(translate('zh-CN', 'chat.searchStats', { count: 3, time: 12.5 })).toBe('找到 3 个结果，耗时 12.5ms')
  })

  it('returns the key itself when neither language has it', () => {
    expect(translate('en-US', 'nowhere.to.be.found')).toBe('nowhere.to.be.found')
    expect(translate('en-US', 'chat')).toBe('chat') // a group is not a text
  })

  it('falls back to Chinese for a key English lacks', () => {
    ;(catalogues['zh-CN'] as Catalogue).onlyInChinese = '仅中文'
    try {
      expect(translate('en-US', 'onlyInChinese')).toBe('仅中文')
    } finally {
      delete (catalogues['zh-CN'] as Catalogue).onlyInChinese
    }
  })

  it.each([
    ['en-US', 'chat.agentSteps.stepCount', 1, '1 step'],
    ['en-US', 'chat.agentSteps.stepCount', 2, '2 steps'],
    ['en-US', 'chat.agentSteps.stepCount', 0, '0 steps'],
    ['zh-CN', 'chat.agentSteps.stepCount', 1, '1 个步骤'],
    ['zh-CN', 'chat.agentSteps.stepCount', 3, '3 个步骤'],
    ['en-US', 'chat.searchStats', 1, 'Found 1 result in 2ms'],
    ['en-US', 'prompts.searchResults', 1, 'Found 1 prompt'],
    ['en-US', 'modelManager.fetchModelsSuccess', 1, 'Successfully fetched 1 model'],
  ] as const)('%s %s with %i reads "%s"', (code, key, count, text) => {
    expect(translate(code, key, { count, time: 2 })).toBe(text)
  })

  it('gives every form of a counted text the same placeholders', () => {
    const walk = (c: Catalogue, prefix: string) => {
      for (const [k, v] of Object.entries(c)) {
        if (typeof v === 'string') continue
        if (isPluralNode(v)) {
          const forms = Object.values(v).map((f) => placeholders(f as string).join(','))
          expect(new Set(forms).size, `${prefix}${k}`).toBe(1)
        } else walk(v, `${prefix}${k}.`)
      }
    }
    walk(enUS, '')
    walk(zhCN, '')
  })

  it('leaves placeholders without a parameter as written', () => {
    expect(translate('en-US', 'messages.modelsUpdated', { added: 2 })).toBe('Model list updated: added 2, removed {removed}')
  })
})

describe('language choice', () => {
  it.each([
    [null, 'zh-TW', 'zh-CN'],
    [null, 'zh', 'zh-CN'],
    [null, 'en-GB', 'en-US'],
    [null, 'en-US', 'en-US'],
    [null, 'zh-Hant-TW', 'zh-CN'],
    // Any language that is not Chinese opens in English, including the C/POSIX locales.
    [null, 'fr-FR', 'en-US'],
    [null, 'de', 'en-US'],
    [null, 'C', 'en-US'],
    [null, 'POSIX', 'en-US'],
    [null, '', 'en-US'],
    [null, undefined, 'en-US'],
    ['ja-JP', 'en-GB', 'en-US'],
    ['en-US', 'zh-CN', 'en-US'],
    ['zh-CN', 'en-US', 'zh-CN'],
  ])('stored %s, system %s -> %s', (stored, system, expected) => {
    expect(detectLocale(stored, system)).toBe(expected)
  })

  beforeEach(async () => {
    await setupCore()
  })

  it('start-up does not write the detected language back', async () => {
    expect(initLocale('en-GB')).toBe('en-US')
    await flush()
    expect(kv.get(LOCALE_KEY)).toBeNull()
    expect(document.documentElement.lang).toBe('en-US')
  })

  it('changeLocale switches at once, stores the code and survives a restart', async () => {
    const { core } = await setupCore()
    initLocale('zh-CN')
    changeLocale('en-US')
    expect(locale.value).toBe('en-US')
    expect(t('common.back')).toBe('Back')
    expect(document.documentElement.lang).toBe('en-US')
    await flush()
    expect(core.kv.get(LOCALE_KEY)).toBe('en-US')
    // A fresh start with a Chinese system keeps English.
    await setupCore(Object.fromEntries(core.kv))
    expect(initLocale('zh-CN')).toBe('en-US')
  })

  it('an unsupported code changes nothing and is logged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    initLocale('zh-CN')
    changeLocale('ja-JP')
    expect(locale.value).toBe('zh-CN')
    expect(kv.get(LOCALE_KEY)).toBeNull()
    expect(warn).toHaveBeenCalledWith('[i18n] Unsupported locale: ja-JP')
  })

  it('lists the languages with names from the current language', () => {
    initLocale('en-US')
    const { availableLocales } = useI18n()
    expect(availableLocales.value).toEqual([
      { code: 'zh-CN', name: '简体中文' },
      { code: 'en-US', name: 'English' },
    ])
  })
})
