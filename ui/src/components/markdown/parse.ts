// Markdown text to a syntax tree (GitHub tables and strikethrough, plus TeX math). Trees are
// kept per text: a message list re-renders the same texts many times, and a streaming answer
// only ever asks for its newest text.
import type { Root } from 'mdast'
import { fromMarkdown } from 'mdast-util-from-markdown'
import { gfmFromMarkdown } from 'mdast-util-gfm'
import { mathFromMarkdown } from 'mdast-util-math'
import { gfm } from 'micromark-extension-gfm'
import { math } from 'micromark-extension-math'

const CACHE_LIMIT = 400
const cache = new Map<string, Root>()
// Built once: constructing the syntax extensions costs more than parsing a short answer.
const OPTIONS = {
  extensions: [gfm(), math()],
  mdastExtensions: [gfmFromMarkdown(), mathFromMarkdown()],
}

/**
 * Models write TeX as \( \) and \[ \] as often as with dollars; the parser knows only dollars.
 * Code spans and fences keep their text.
 */
export function normaliseMathDelimiters(text: string): string {
  if (!text.includes('\\(') && !text.includes('\\[')) return text
  const out: string[] = []
  const lines = text.split('\n')
  let fence: string | null = null
  let prose: string[] = []
  const flush = () => {
    if (prose.length === 0) return
    out.push(convertProse(prose.join('\n')))
    prose = []
  }
  for (const line of lines) {
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line)
    if (fence) {
      out.push(line)
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null
      continue
    }
    if (m) {
      flush()
      fence = m[1]
      out.push(line)
      continue
    }
    prose.push(line)
  }
  flush()
  return out.join('\n')
}

function convertProse(text: string): string {
  // Leave inline code alone: split on backtick runs and convert only the parts outside them.
  const parts = text.split(/(`+[^`]*?`+)/)
  return parts
    .map((part, i) => {
      if (i % 2 === 1) return part
      return part
        .replace(/\\\[([\s\S]+?)\\\]/g, (_, body: string) => `\n$$\n${body.trim()}\n$$\n`)
        .replace(/\\\(([\s\S]+?)\\\)/g, (_, body: string) => `$${body.trim()}$`)
    })
    .join('')
}

export function parseMarkdown(text: string): Root {
  const hit = cache.get(text)
  if (hit) {
    // Refresh its place so the newest texts stay.
    cache.delete(text)
    cache.set(text, hit)
    return hit
  }
  const tree = fromMarkdown(normaliseMathDelimiters(text), OPTIONS)
  cache.set(text, tree)
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value as string)
  return tree
}

/** Test hook. */
export function clearMarkdownCache(): void {
  cache.clear()
}
