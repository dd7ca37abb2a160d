import { describe, expect, it } from 'vitest'
import type { McpToolOption } from '../src/api/mcp'
import { chosenLabels, groupOptions } from '../src/components/composer/useMcpToolSelector'
import { changeLocale } from '../src/i18n'
import { formErrorText, statusOf } from '../src/settings/mcp/useMcpSettings'

const option = (serverId: string, toolName: string, serverName = serverId.toUpperCase()): McpToolOption => ({
  id: `mcp:${serverId}:${toolName}`,
  serverId,
  serverName,
  toolName,
  description: '',
})

describe('MCP tool selector', () => {
  const options = [option('a', 'x'), option('b', 'y'), option('a', 'z'), option('a', 'w')]

  it('groups by server in order of first appearance with all and partial marks', () => {
    const groups = groupOptions(options, ['mcp:a:z', 'mcp:b:y'])
    expect(groups.map((g) => [g.serverId, g.tools.map((t) => t.toolName), g.allChosen, g.partlyChosen])).toEqual([
      ['a', ['x', 'z', 'w'], false, true],
      ['b', ['y'], true, false],
    ])
    expect(groupOptions([], ['mcp:a:x'])).toEqual([])
  })

  it('labels chosen keys by server and tool, or by the bare key when not offered', () => {
    expect(chosenLabels(options, ['mcp:b:y', 'mcp:gone:t'])).toEqual(['B:y', 'mcp:gone:t'])
  })
})

describe('MCP settings rows', () => {
  it('words the status by state, in the interface language', () => {
    changeLocale('zh-CN')
    const tools = [{ name: 'a' }, { name: 'b' }]
    const cases: [boolean, Parameters<typeof statusOf>[1], string, string][] = [
      [false, { serverId: 's', status: 'connected', tools }, '已禁用', 'grey'],
      [true, null, '未连接', 'grey'],
      [true, { serverId: 's', status: 'connected', tools }, '已连接 (2 工具)', 'green'],
      [true, { serverId: 's', status: 'connecting', tools: [] }, '连接中...', 'yellow'],
      [true, { serverId: 's', status: 'error', tools: [], error: 'ECONNREFUSED' }, '错误: ECONNREFUSED', 'red'],
      [true, { serverId: 's', status: 'error', tools: [] }, '错误: 未知错误', 'red'],
      [true, { serverId: 's', status: 'disconnected', tools: [] }, '未连接', 'grey'],
    ]
    for (const [enabled, state, text, tone] of cases) expect(statusOf({ enabled }, state)).toEqual({ text, tone })
    changeLocale('en-US')
    expect(statusOf({ enabled: true }, { serverId: 's', status: 'connected', tools }).text).toBe('Connected (2 tools)')
    expect(formErrorText({ success: false, error: '请输入有效的 JSON 格式', errorCode: 'invalidJson' }, 'mcp.settings.addFailed')).toBe(
      'Please enter valid JSON',
    )
    expect(formErrorText({ success: false, error: 'disk full' }, 'mcp.settings.addFailed')).toBe('disk full')
    expect(formErrorText(undefined, 'mcp.settings.addFailed')).toBe('Failed to add')
  })
})
