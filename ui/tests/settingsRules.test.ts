import { describe, expect, it } from 'vitest'
import { initLocale, t } from '../src/i18n'
import {
  MODEL_DISPLAY_LIMIT,
  checkModelRename,
  filterModels,
  isLimited,
  missingModels,
  renamedList,
  testFailureNotice,
  visibleModels,
} from '../src/settings/rules/modelPanel'
import { buildModelOptions, choiceValue, legacySummaryChoice, splitModelValue, staleSelections } from '../src/settings/rules/modelSettings'
import { initialSelection, isAbsoluteUrl, isCompactWidth } from '../src/settings/rules/providerSettings'
import { MODIFIER_REQUIRED_KEY, recordShortcut, type KeyPress } from '../src/settings/rules/shortcut'

const models = (n: number) => Array.from({ length: n }, (_, i) => `model-${i + 1}`)

describe('model panel: filter and display limit', () => {
  it.each([
    ['', ['GPT-4o', 'gpt-4o-mini', 'llama3'], ['GPT-4o', 'gpt-4o-mini', 'llama3']],
    ['gpt', ['GPT-4o', 'gpt-4o-mini', 'llama3'], ['GPT-4o', 'gpt-4o-mini']],
    ['MINI', ['GPT-4o', 'gpt-4o-mini', 'llama3'], ['gpt-4o-mini']],
    ['zzz', ['GPT-4o'], []],
  ])('filter %j keeps ids containing it, any case, in list order', (filter, list, kept) => {
    expect(filterModels(list, filter)).toEqual(kept)
  })

  it('shows 50 of 120 with the limit line, all of them after show-all', () => {
    const list = models(120)
    expect(visibleModels(list, false)).toHaveLength(MODEL_DISPLAY_LIMIT)
    expect(isLimited(list.length, false)).toBe(true)
    expect(visibleModels(list, true)).toHaveLength(120)
    expect(isLimited(list.length, true)).toBe(false)
  })

  it('a filter leaving 30 shows all 30 without the limit line; 50 exactly is not limited', () => {
    const filtered = filterModels([...models(30).map((m) => `keep-${m}`), ...models(90)], 'keep')
    expect(visibleModels(filtered, false)).toHaveLength(30)
    expect(isLimited(filtered.length, false)).toBe(false)
    expect(isLimited(50, false)).toBe(false)
    expect(isLimited(51, false)).toBe(true)
  })
})

describe('model panel: rename checks', () => {
  const chosen = ['a', 'b', 'c']
  it.each([
    ['   ', { kind: 'empty' }],
    ['  b  ', { kind: 'unchanged' }],
    ['c', { kind: 'exists', name: 'c' }],
    [' d ', { kind: 'rename', name: 'd' }],
  ])('renaming "b" to %j', (next, expected) => {
    expect(checkModelRename('b', next, chosen)).toEqual(expected)
  })

  it('moves the renamed model to the end of the list', () => {
    expect(renamedList(['a', 'b', 'c'], 'a', 'z')).toEqual(['b', 'c', 'z'])
  })
})

describe('model panel: add missing', () => {
  it('appends offered models not yet chosen, in offered order, once each', () => {
    expect(missingModels(['x', 'a', 'y', 'x'], ['a', 'b'])).toEqual(['x', 'y'])
    expect(missingModels(['a'], ['a'])).toEqual([])
  })
})

describe('model test notice', () => {
  // Failure kinds are the core's; the page only words a test that never reached it.
  it.each([
    [undefined, '模型 m 测试失败 ❌', 'Model m test failed ❌'],
    ['connection lost', '模型 m 测试失败 ❌ - connection lost', 'Model m test failed ❌ - connection lost'],
  ])('error %j', (message, zh, en) => {
    initLocale('zh-CN')
    expect(testFailureNotice('m', message)).toBe(zh)
    initLocale('en-US')
    expect(testFailureNotice('m', message)).toBe(en)
    initLocale('zh-CN') // the start language of the other cases here
  })
})

describe('model settings: options and values', () => {
  const providers = [
    { key: 'ollama', displayName: 'Ollama', isActive: true, selectedModels: ['llama3'] },
    { key: 'custom_A_1', displayName: '', isActive: true, selectedModels: ['org/model-x', 'm2'] },
    { key: 'off', displayName: 'Off', isActive: false, selectedModels: ['hidden'] },
  ]

  it('lists the chosen models of active providers, falling back to the key for an empty name', () => {
    expect(buildModelOptions(providers)).toEqual([
      { label: 'llama3 (Ollama)', value: 'ollama/llama3' },
      { label: 'org/model-x (custom_A_1)', value: 'custom_A_1/org/model-x' },
      { label: 'm2 (custom_A_1)', value: 'custom_A_1/m2' },
    ])
  })

  it.each([
    ['custom_A_1/org/model-x', false, { provider: 'custom_A_1', model: 'org/model-x' }],
    ['ollama:llama3', true, { provider: 'ollama', model: 'llama3' }],
    ['ollama:llama3', false, null],
    ['', false, null],
    ['/model', false, null],
    ['provider/', false, null],
  ])('splits %j (summary %s)', (value, summary, expected) => {
    expect(splitModelValue(value, summary)).toEqual(expected)
  })

  it('a choice with an empty part has no selector value', () => {
    expect(choiceValue('p', '')).toBe('')
    expect(choiceValue('p', 'm')).toBe('p/m')
  })
})

describe('model settings: clean-up when the option list changes', () => {
  const a = { label: 'a', value: 'p/a' }
  const b = { label: 'b', value: 'q/b' }
  it.each([
    ['a provider switched off drops its choices', [a, b], [a], { default: 'p/a', summary: 'q/b', memory: '' }, ['summary']],
    ['an emptied list keeps every choice', [a, b], [], { default: 'p/a', summary: 'q/b', memory: 'q/b' }, []],
    ['a list filling up from empty keeps every choice', [], [a], { default: '', summary: 'q/b', memory: '' }, []],
    ['choices still offered stay', [a], [a, b], { default: 'p/a', summary: 'q/b', memory: '' }, []],
  ] as const)('%s', (_name, prev, next, current, cleared) => {
    expect(staleSelections(prev, next, current)).toEqual(cleared)
  })
})

describe('model settings: legacy summary choice', () => {
  it.each([
    ['', '', 'ollama:llama3:8b', { provider: 'ollama', model: 'llama3:8b' }],
    ['', '', 'no-colon', null],
    ['', '', null, null],
    ['p', '', 'ollama:llama3', null],
    ['', 'm', 'ollama:llama3', null],
  ])('summary %j/%j with legacy %j', (provider, model, legacy, expected) => {
    expect(legacySummaryChoice(provider, model, legacy)).toEqual(expected)
  })
})

describe('provider settings page rules', () => {
  it('compact below 900 px', () => {
    expect(isCompactWidth(899)).toBe(true)
    expect(isCompactWidth(900)).toBe(false)
  })

  it.each([
    ['abc', false],
    ['https://api.example.com/v1', true],
    ['http://127.0.0.1:11434', true],
  ])('URL %j valid: %s', (text, valid) => {
    expect(isAbsoluteUrl(text)).toBe(valid)
  })

  it('selects the current provider when listed, else the first, else none', () => {
    const list = [{ key: 'ollama' }, { key: 'c' }]
    expect(initialSelection(list, 'c')).toBe('c')
    expect(initialSelection(list, 'gone')).toBe('ollama')
    expect(initialSelection([], 'c')).toBe('')
  })
})

describe('global shortcut recording', () => {
  const press = (p: Partial<KeyPress>): KeyPress => ({ key: '', code: '', metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...p })
  it.each([
    ['Cmd+Shift+K', press({ key: 'K', code: 'KeyK', metaKey: true, shiftKey: true }), true, { kind: 'done', shortcut: 'Command+Shift+K' }],
    ['K alone', press({ key: 'k', code: 'KeyK' }), false, { kind: 'error', message: t(MODIFIER_REQUIRED_KEY) }],
    ['Option+2 on a Mac types ™', press({ key: '™', code: 'Digit2', altKey: true }), true, { kind: 'done', shortcut: 'Option+2' }],
    ['Option+P on a Mac types π', press({ key: 'π', code: 'KeyP', altKey: true }), true, { kind: 'done', shortcut: 'Option+P' }],
    ['Ctrl+Enter', press({ key: 'Enter', code: 'Enter', ctrlKey: true }), false, { kind: 'done', shortcut: 'CommandOrControl+Return' }],
    ['Alt+Space elsewhere', press({ key: ' ', code: 'Space', altKey: true }), false, { kind: 'done', shortcut: 'Alt+Space' }],
    ['a modifier alone keeps recording', press({ key: 'Shift', code: 'ShiftLeft', shiftKey: true }), false, { kind: 'continue' }],
  ])('%s', (_name, e, mac, expected) => {
    expect(recordShortcut(e, mac)).toEqual(expected)
  })
})
