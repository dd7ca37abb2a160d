import { afterEach, describe, expect, it } from 'vitest'
import { initLocale } from '../src/i18n'
import { failureText, type FailureRecord } from '../src/lib/failure'

describe('failure text', () => {
  afterEach(() => void initLocale('zh-CN'))

  const detailed: FailureRecord = { error: 'disk full', errorKey: 'errors.addImageFailed', errorParams: { detail: 'disk full' } }
  it.each([
    ['zh-CN', 'a coded text with its cause', detailed, '添加图片失败: disk full'],
    ['en-US', 'a coded text with its cause', detailed, 'Could not add the image: disk full'],
    ['en-US', 'a coded text alone', { error: '添加图片失败', errorKey: 'errors.addImageFailed' }, 'Could not add the image'],
    ['en-US', 'an empty cause', { ...detailed, errorParams: { detail: '' } }, 'Could not add the image'],
    ['en-US', 'an unknown code falls back to the text', { error: 'boom', errorKey: 'errors.nope' }, 'boom'],
    ['en-US', "a server's own words", { error: '401 Unauthorized' }, '401 Unauthorized'],
    ['en-US', 'nothing at all', {}, 'Operation Failed'],
  ] as const)('%s: %s', (locale, _, record, expected) => {
    initLocale(locale)
    expect(failureText(record, 'errors.operationFailed')).toBe(expected)
  })
})
