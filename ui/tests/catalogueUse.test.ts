// Every visible text of the interface comes from the catalogue, in both languages: no Chinese
// literal in interface code outside it, and every failure code the core sends has its text.
import ts from 'typescript'
import { parse as parseSfc } from 'vue/compiler-sfc'
import { describe, expect, it } from 'vitest'
import { translate } from '../src/i18n'
// The core's table of its own failure texts and their codes.
import failureKeysSource from '../../src/util/failure_keys.cpp?raw'

const SOURCES = import.meta.glob<string>('../src/**/*.{ts,vue}', { query: '?raw', import: 'default', eager: true })
const CHINESE = /[\u3400-\u9fff\uf900-\ufaff]/
// The catalogue itself, and the in-memory stand-in for the core, whose answers are the core's own
// (Chinese) texts.
const OUTSIDE = ['i18n/', 'testing/']
const LOG_METHODS = new Set(['trace', 'debug', 'info', 'warn', 'error', 'log'])
const LOGGER_NAME = /^(log|logger|console|\w+Log|\w+Logger)$/

/** Log lines keep their given texts: a literal passed straight to a logger call is not shown. */
function isLogArgument(node: ts.Node): boolean {
  for (let n: ts.Node | undefined = node.parent; n; n = n.parent) {
    if (ts.isCallExpression(n)) {
      const callee = n.expression
      return (
        ts.isPropertyAccessExpression(callee) &&
        LOG_METHODS.has(callee.name.text) &&
        LOGGER_NAME.test(callee.expression.getText())
      )
    }
    if (ts.isBlock(n) || ts.isSourceFile(n)) return false
  }
  return false
}

function scriptFindings(code: string): string[] {
  const source = ts.createSourceFile('x.ts', code, ts.ScriptTarget.Latest, true)
  const found: string[] = []
  const visit = (node: ts.Node) => {
    if (
      (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isTemplateHead(node) ||
        ts.isTemplateMiddle(node) || ts.isTemplateTail(node)) &&
      CHINESE.test(node.text) &&
      !isLogArgument(node)
    ) {
      found.push(node.text)
    }
    ts.forEachChild(node, visit)
  }
  visit(source)
  return found
}

type TemplateNode = {
  type: number
  content?: unknown
  children?: TemplateNode[]
  props?: { type: number; value?: { content: string }; exp?: { content: string } }[]
}

/** Template text, attribute values and expressions; comments left out. */
function templateFindings(node: TemplateNode | null | undefined, found: string[] = []): string[] {
  if (!node) return found
  const TEXT = 2
  const INTERPOLATION = 5
  const ATTRIBUTE = 6
  const DIRECTIVE = 7
  if (node.type === TEXT && typeof node.content === 'string' && CHINESE.test(node.content)) found.push(node.content.trim())
  if (node.type === INTERPOLATION) {
    const exp = (node.content as { content?: string } | undefined)?.content ?? ''
    if (CHINESE.test(exp)) found.push(exp)
  }
  for (const p of node.props ?? []) {
    const text = p.type === ATTRIBUTE ? p.value?.content : p.type === DIRECTIVE ? p.exp?.content : undefined
    if (text && CHINESE.test(text)) found.push(text)
  }
  for (const c of node.children ?? []) templateFindings(c, found)
  return found
}

function findings(file: string, text: string): string[] {
  if (!file.endsWith('.vue')) return scriptFindings(text)
  const { descriptor } = parseSfc(text, { filename: file })
  const out = templateFindings(descriptor.template?.ast as TemplateNode | undefined)
  for (const block of [descriptor.script, descriptor.scriptSetup]) if (block) out.push(...scriptFindings(block.content))
  return out
}

describe('interface texts', () => {
  it('finds shown Chinese literals and passes over log lines and comments', () => {
    const vue = `<template>
  <div :title="'标题'">预览<!-- 注释 --></div>
  <span>{{ ok ? '复制' : t('x') }}</span>
</template>
<script setup lang="ts">
// 注释
toast.error('失败')
const s = \`文件 \${name} 无效\`
log.error('订阅失败:', err)
logger.warn('[EditArea] 获取失败:', e)
</script>`
    expect(findings('x.vue', vue)).toEqual(["'标题'", '预览', "ok ? '复制' : t('x')", '失败', '文件 ', ' 无效'])
    expect(findings('x.ts', "/* 注释 */ export const a = ['确定']")).toEqual(['确定'])
  })

  it('has no Chinese literal in interface code outside the catalogue', () => {
    const offenders: string[] = []
    for (const [path, text] of Object.entries(SOURCES)) {
      const rel = path.replace('../src/', '')
      if (rel.endsWith('.d.ts') || OUTSIDE.some((dir) => rel.startsWith(dir))) continue
      for (const found of findings(rel, text)) offenders.push(`${rel}: ${found}`)
    }
    // The sources were read at all.
    expect(Object.keys(SOURCES)).toContain('../src/components/markdown/CodeBlock.vue')
    expect(offenders).toEqual([])
  })
})

describe("the core's failure codes", () => {
  const entries = [...failureKeysSource.matchAll(/\{"([^"]+)", "([\w.]+)"\}/g)].map((m) => ({ text: m[1], key: m[2] }))

  it('reads the table', () => {
    expect(entries).toContainEqual({ text: '消息内容不能为空', key: 'errors.emptyMessage' })
  })

  it('has each code in both languages, the Chinese text as the core words it', () => {
    for (const { text, key } of entries) {
      const zh = translate('zh-CN', key)
      const en = translate('en-US', key)
      // A text followed by a detail (": <id>") is shown without it.
      expect(zh, key).toBe(text.replace(/[:：]\s*$/, ''))
      expect(en, key).not.toBe(key)
      expect(CHINESE.test(en), key).toBe(false)
    }
  })
})

describe("texts the core sends with a key of their own", () => {
  // The Chinese text is the core's own (model_catalogue.cpp, mcp_presets.cpp), details as placeholders.
  it.each([
    ['modelManager.ollama.incomplete', 'Ollama配置不完整，请先配置Ollama服务地址'],
    ['modelManager.ollama.createFailed', '创建Ollama管理服务失败: {message}'],
    ['modelManager.ollama.connectFailed', 'Ollama服务连接失败: {message}'],
    ['modelManager.ollama.refreshFailed', '刷新本地模型失败: {message}'],
    ['modelManager.testSucceeded', '模型 {model} 测试成功 ✅'],
    ['modelManager.testFailedKind.badKey', '模型 {model} 测试失败 ❌ - API Key 无效'],
    ['modelManager.testFailedKind.noSuchModel', '模型 {model} 测试失败 ❌ - 模型不存在'],
    ['modelManager.testFailedKind.quota', '模型 {model} 测试失败 ❌ - 配额不足'],
    ['modelManager.testFailedKind.unreachable', '模型 {model} 测试失败 ❌ - 无法连接到服务'],
    ['modelManager.ollama.foundModels', '发现 {count} 个新模型'],
    ['modelManager.ollama.removedModels', '移除 {count} 个已删除的模型'],
    ['mcp.settings.presetDescriptions.tavily', '强大的 AI 搜索引擎，为 AI 助手提供实时网络搜索能力'],
  ])('%s', (key, zh) => {
    expect(translate('zh-CN', key)).toBe(zh)
    expect(CHINESE.test(translate('en-US', key))).toBe(false)
  })
})
