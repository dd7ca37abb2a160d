// Syntax highlighting by language name, with a plain-text mode for everything else. Only the
// languages registered here are bundled.
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import c from 'highlight.js/lib/languages/c'
import cpp from 'highlight.js/lib/languages/cpp'
import csharp from 'highlight.js/lib/languages/csharp'
import css from 'highlight.js/lib/languages/css'
import diff from 'highlight.js/lib/languages/diff'
import dockerfile from 'highlight.js/lib/languages/dockerfile'
import go from 'highlight.js/lib/languages/go'
import ini from 'highlight.js/lib/languages/ini'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import kotlin from 'highlight.js/lib/languages/kotlin'
import latex from 'highlight.js/lib/languages/latex'
import lua from 'highlight.js/lib/languages/lua'
import makefile from 'highlight.js/lib/languages/makefile'
import markdown from 'highlight.js/lib/languages/markdown'
import php from 'highlight.js/lib/languages/php'
import plaintext from 'highlight.js/lib/languages/plaintext'
import powershell from 'highlight.js/lib/languages/powershell'
import python from 'highlight.js/lib/languages/python'
import ruby from 'highlight.js/lib/languages/ruby'
import rust from 'highlight.js/lib/languages/rust'
import scss from 'highlight.js/lib/languages/scss'
import shell from 'highlight.js/lib/languages/shell'
import sql from 'highlight.js/lib/languages/sql'
import swift from 'highlight.js/lib/languages/swift'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'
import { createLogger } from '../../lib/logger'

const log = createLogger('CodeBlock')

const LANGUAGES = {
  bash, c, cpp, csharp, css, diff, dockerfile, go, ini, java, javascript, json, kotlin, latex, lua,
  makefile, markdown, php, plaintext, powershell, python, ruby, rust, scss, shell, sql, swift,
  typescript, xml, yaml,
}
for (const [name, def] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, def)
// The xml grammar already answers to html; "htm" is how some models tag it.
hljs.registerAliases(['htm', 'vue', 'svelte'], { languageName: 'xml' })
hljs.registerAliases(['toml'], { languageName: 'ini' })

export function knowsLanguage(language: string): boolean {
  return language !== '' && hljs.getLanguage(language) !== undefined
}

// The same code is highlighted again whenever its block is rendered anew (a conversation opened
// again, earlier turns shown on the way up): the results are kept for a while.
const CACHE_LIMIT = 300
const cache = new Map<string, string>()

/** Highlighted HTML of the code: every piece of the code's own text comes out escaped. */
export function highlightCode(code: string, language: string): string {
  const key = `${language}\u0000${code}`
  const hit = cache.get(key)
  if (hit !== undefined) return hit
  const html = highlightUncached(code, language)
  cache.set(key, html)
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string)
  return html
}

function highlightUncached(code: string, language: string): string {
  const lang = language.trim().toLowerCase()
  if (knowsLanguage(lang)) {
    try {
      return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value
    } catch (err) {
      log.error('代码高亮失败:', err)
    }
  }
  return hljs.highlight(code, { language: 'plaintext', ignoreIllegals: true }).value
}
