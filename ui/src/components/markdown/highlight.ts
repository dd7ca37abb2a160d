// Syntax highlighting by language name, with a plain-text mode for everything else. Only the
// languages listed here are bundled, each in a chunk of its own that loads the first time a code
// block asks for it: the first screen carries none of them. Until a grammar has arrived the block
// shows plain text; `grammarsLoaded` is reactive, so blocks highlight themselves once it has.
import hljs from 'highlight.js/lib/core'
import plaintext from 'highlight.js/lib/languages/plaintext'
import type { LanguageFn } from 'highlight.js'
import { ref } from 'vue'
import { createLogger } from '../../lib/logger'

const log = createLogger('CodeBlock')

type Loader = () => Promise<{ default: LanguageFn }>

const LOADERS: Record<string, Loader> = {
  bash: () => import('highlight.js/lib/languages/bash'),
  c: () => import('highlight.js/lib/languages/c'),
  cpp: () => import('highlight.js/lib/languages/cpp'),
  csharp: () => import('highlight.js/lib/languages/csharp'),
  css: () => import('highlight.js/lib/languages/css'),
  diff: () => import('highlight.js/lib/languages/diff'),
  dockerfile: () => import('highlight.js/lib/languages/dockerfile'),
  go: () => import('highlight.js/lib/languages/go'),
  ini: () => import('highlight.js/lib/languages/ini'),
  java: () => import('highlight.js/lib/languages/java'),
  javascript: () => import('highlight.js/lib/languages/javascript'),
  json: () => import('highlight.js/lib/languages/json'),
  kotlin: () => import('highlight.js/lib/languages/kotlin'),
  latex: () => import('highlight.js/lib/languages/latex'),
  lua: () => import('highlight.js/lib/languages/lua'),
  makefile: () => import('highlight.js/lib/languages/makefile'),
  markdown: () => import('highlight.js/lib/languages/markdown'),
  php: () => import('highlight.js/lib/languages/php'),
  powershell: () => import('highlight.js/lib/languages/powershell'),
  python: () => import('highlight.js/lib/languages/python'),
  ruby: () => import('highlight.js/lib/languages/ruby'),
  rust: () => import('highlight.js/lib/languages/rust'),
  scss: () => import('highlight.js/lib/languages/scss'),
  shell: () => import('highlight.js/lib/languages/shell'),
  sql: () => import('highlight.js/lib/languages/sql'),
  swift: () => import('highlight.js/lib/languages/swift'),
  typescript: () => import('highlight.js/lib/languages/typescript'),
  xml: () => import('highlight.js/lib/languages/xml'),
  yaml: () => import('highlight.js/lib/languages/yaml'),
}

// Names that load another language's grammar. The xml grammar also answers to html itself once
// registered; "htm" is how some models tag it.
const ALIASES: Record<string, string> = {
  html: 'xml', htm: 'xml', vue: 'xml', svelte: 'xml', svg: 'xml', toml: 'ini',
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python',
  sh: 'bash', zsh: 'bash', rs: 'rust', rb: 'ruby', 'c++': 'cpp', h: 'c', hpp: 'cpp', cs: 'csharp',
  kt: 'kotlin', yml: 'yaml', md: 'markdown', tex: 'latex', ps1: 'powershell', docker: 'dockerfile',
  mk: 'makefile', console: 'shell', jsonc: 'json',
}

hljs.registerLanguage('plaintext', plaintext)

const whenIdle = (fn: () => void): void => {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 500 })
  else setTimeout(fn, 0)
}

/** Bumped whenever a grammar arrives; reading it makes a computed highlight wait for grammars. */
export const grammarsLoaded = ref(0)
const pending = new Map<string, Promise<void>>()

function grammarName(language: string): string | undefined {
  const lang = language.trim().toLowerCase()
  if (LOADERS[lang]) return lang
  const target = ALIASES[lang]
  return target && LOADERS[target] ? target : undefined
}

/** Loads the grammar a language name needs; resolves at once when there is none to load. */
export function loadLanguage(language: string): Promise<void> {
  const name = grammarName(language)
  if (!name || hljs.getLanguage(name)) return Promise.resolve()
  let job = pending.get(name)
  if (!job) {
    job = LOADERS[name]()
      .then((mod) => {
        hljs.registerLanguage(name, mod.default)
        if (name === 'xml') hljs.registerAliases(['htm', 'vue', 'svelte'], { languageName: 'xml' })
        if (name === 'ini') hljs.registerAliases(['toml'], { languageName: 'ini' })
        // Colouring the blocks already shown waits for a quiet moment: a conversation that
        // just opened paints its text first.
        whenIdle(() => grammarsLoaded.value++)
      })
      .catch((err: unknown) => {
        log.error('代码高亮失败:', err)
        pending.delete(name)
      })
    pending.set(name, job)
  }
  return job
}

export function knowsLanguage(language: string): boolean {
  return language !== '' && hljs.getLanguage(language) !== undefined
}

// The same code is highlighted again whenever its block is rendered anew (a conversation opened
// again, earlier turns shown on the way up): the results are kept for a while.
const CACHE_LIMIT = 300
const cache = new Map<string, string>()

/** Highlighted HTML of the code: every piece of the code's own text comes out escaped. */
export function highlightCode(code: string, language: string): string {
  const name = grammarName(language)
  if (name && !hljs.getLanguage(name)) {
    // Read inside a computed, this makes the block highlight again once the grammar is in.
    void grammarsLoaded.value
    void loadLanguage(name)
    return plainText(code)
  }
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
  return plainText(code)
}

function plainText(code: string): string {
  return hljs.highlight(code, { language: 'plaintext', ignoreIllegals: true }).value
}
