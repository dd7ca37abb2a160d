import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import DataExportComponent from '../src/settings/data/DataExportComponent.vue'
import {
  chatHistoryFile,
  chatHistoryJson,
  chatHistoryMarkdown,
  modelConfigFile,
  modelConfigText,
  utcDate,
  type ExportedChat,
} from '../src/settings/data/exportFormats'
import { i18nPlugin } from '../src/i18n'
import { flush, setupCore } from './helpers'

const NOW = new Date(Date.UTC(2026, 2, 4, 12, 30, 15, 250))
const LABELS = { user: 'User', assistant: 'Assistant', tool: 'Tool', newChat: 'New Chat', localTime: (ms: number) => `T${ms}` }

describe('export files', () => {
  it.each([
    // Half an hour after midnight in Tokyo is still the previous day in UTC.
    [new Date('2026-03-05T00:30:00+09:00'), '2026-03-04'],
    [new Date('2026-12-31T23:59:59Z'), '2026-12-31'],
    [new Date('2027-01-01T00:00:00Z'), '2027-01-01'],
  ])('dates the file in UTC: %s', (now, date) => {
    expect(utcDate(now)).toBe(date)
    expect(modelConfigFile(now).name).toBe(`模型配置_${date}.json`)
    expect(chatHistoryFile('markdown', now)).toEqual({
      name: `会话历史记录_${date}.md`,
      filter: { name: 'Markdown files', extensions: ['md'] },
      mimeType: 'text/markdown',
    })
    expect(chatHistoryFile('json', now).mimeType).toBe('application/json')
  })

  it('writes an empty history as the header, the separator and the no-chats line', () => {
    expect(chatHistoryMarkdown([], NOW, LABELS)).toBe(
      `# 会话历史记录导出\n\n**导出时间:** T${NOW.getTime()}\n**版本:** 1.0.0\n**类型:** 会话历史记录\n**会话数量:** 0\n\n---\n\n暂无会话记录\n`,
    )
    expect(JSON.parse(chatHistoryJson([], NOW))).toEqual({
      meta: { exportedAt: '2026-03-04T12:30:15.250Z', version: '1.0.0', type: 'chat-history', conversationCount: 0 },
      conversations: [],
    })
  })

  it('writes chats with role labels, image placeholders and no conversation heading for an empty chat', () => {
    const chats: ExportedChat[] = [
      {
        id: 'a',
        short: 'Trip',
        time: 5,
        messages: [
          { role: 'user', content: ['Look ', { type: 'image', imageId: 3 }, ' here'] },
          { role: 'assistant', content: 'Nice' },
          { role: 'tool', content: 'x' },
          { role: 'user', content: { imageId: 4 } },
        ],
      },
      { id: 'b', short: '', time: 7, messages: [] },
    ]
    const md = chatHistoryMarkdown(chats, NOW, LABELS)
    expect(md).toContain(
      '## 会话 1: Trip\n\n**创建时间:** T5\n**消息数量:** 4\n\n### 对话内容\n\n#### User\n\nLook [图片] here\n\n#### Assistant\n\nNice\n\n#### Tool\n\nx\n\n#### User\n\n[图片]\n\n---\n\n',
    )
    expect(md.endsWith('## 会话 2: New Chat\n\n**创建时间:** T7\n**消息数量:** 0\n\n')).toBe(true)
    const json = JSON.parse(chatHistoryJson(chats, NOW))
    expect(json.conversations[0]).toEqual({ id: 'a', short: 'Trip', time: 5, messages: chats[0].messages })
    expect(Object.keys(json.conversations[0].messages[0])).toEqual(['role', 'content'])
  })

  it('writes providers with their fields in order, leaving absent ones out', () => {
    const text = modelConfigText(
      [
        {
          key: 'openai', origin: 'preset', displayName: 'OpenAI', apiKey: 'sk-1', defaultBaseUrl: 'https://api.openai.com/v1',
          baseUrl: undefined, isActive: true, showApiKey: true, showBaseUrl: true, showDelete: false, selectedModels: ['gpt'],
        },
      ],
      NOW,
    )
    expect(text.startsWith('{\n  "meta": {\n    "exportedAt": "2026-03-04T12:30:15.250Z"')).toBe(true)
    const parsed = JSON.parse(text)
    expect(parsed.meta).toEqual({ exportedAt: '2026-03-04T12:30:15.250Z', version: '1.0.0', type: 'model-config', providerCount: 1 })
    expect(Object.keys(parsed.providers[0])).toEqual([
      'key', 'origin', 'displayName', 'apiKey', 'defaultBaseUrl', 'isActive', 'showApiKey', 'showBaseUrl', 'showDelete', 'selectedModels',
    ])
  })
})

describe('data screen', () => {
  afterEach(() => vi.restoreAllMocks())

  async function screen() {
    const h = await setupCore()
    const saved: { suggestedName: string; text: string }[] = []
    h.core.handlers.set('host.saveFile', (p: { suggestedName: string; text: string }) => {
      saved.push(p)
      return { success: true }
    })
    h.core.handlers.set('providers.list', () => ({
      success: true,
      providers: [{ key: 'deepseek', origin: 'preset', displayName: 'DeepSeek', apiKey: '********', hasApiKey: true, isActive: true, showApiKey: true, showBaseUrl: true, showDelete: false, selectedModels: [] }],
    }))
    h.core.handlers.set('providers.revealApiKey', () => ({ success: true, apiKey: 'sk-real' }))
    const wrapper = mount(DataExportComponent, { global: { plugins: [i18nPlugin] } })
    return { h, saved, wrapper }
  }

  it('exports the stored API key, or none with the switch off', async () => {
    const { saved, wrapper } = await screen()
    await wrapper.get('[data-testid="export-model-config"]').trigger('click')
    await flush(20)
    expect(JSON.parse(saved[0].text).providers[0].apiKey).toBe('sk-real')
    await wrapper.get('[data-testid="export-include-keys"]').trigger('click')
    await wrapper.get('[data-testid="export-model-config"]').trigger('click')
    await flush(20)
    expect(saved).toHaveLength(2)
    expect(JSON.parse(saved[1].text).providers[0]).not.toHaveProperty('apiKey')
    expect(saved[1].text).not.toContain('********')
  })

  it('exports the history in the chosen format, and shows Markdown again when opened anew', async () => {
    const { h, saved, wrapper } = await screen()
    h.core.handlers.set('chat.exportHistory', () => ({ success: true, data: [{ id: 'c', short: 'Hi', time: 1, messages: [{ role: 'user', content: 'hello' }] }] }))
    await wrapper.get('[data-testid="export-format"]').setValue('json')
    await wrapper.get('[data-testid="export-chat-history"]').trigger('click')
    await flush(20)
    expect(saved[0].suggestedName).toMatch(/^会话历史记录_\d{4}-\d{2}-\d{2}\.json$/)
    expect(JSON.parse(saved[0].text).conversations[0].messages).toEqual([{ role: 'user', content: 'hello' }])
    wrapper.unmount()
    const again = mount(DataExportComponent, { global: { plugins: [i18nPlugin] } })
    expect((again.get('[data-testid="export-format"]').element as HTMLSelectElement).value).toBe('markdown')
  })

  it('a failed history read is not busy afterwards and saves nothing', async () => {
    const { h, saved, wrapper } = await screen()
    h.core.handlers.set('chat.exportHistory', () => ({ success: false, error: 'disk gone' }))
    await wrapper.get('[data-testid="export-chat-history"]').trigger('click')
    await flush(20)
    expect(saved).toHaveLength(0)
    expect(wrapper.get('[data-testid="export-chat-history"]').attributes('disabled')).toBeUndefined()
  })
})
