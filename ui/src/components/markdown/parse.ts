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
// Blocks of long texts are kept apart, so the many partial texts of a streaming answer do not push
// the settled answers' trees out.
const BLOCK_CACHE_LIMIT = 1500
const blockCache = new Map<string, Root>()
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

// Longer texts are parsed block by block, so a streaming answer re-parses only its last block.
const CHUNKED_FROM = 400

const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/
// Link reference definitions and footnotes tie blocks together: such texts are parsed whole.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/m

/**
 * Cuts a text at blank lines that end a block: outside fenced code and display math, not before
 * an indented line (which would continue a list item or a code block), and not between items of
 * one list (a list with blank lines between its items is still one list).
 */
export function splitBlocks(text: string): string[] {
  const lines = text.split('\n')
  const out: string[] = []
  let current: string[] = []
  let fence: string | null = null
  let math = false
  let inList = false
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line)
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1]) fence = null
    } else if (f) {
      fence = f[1]
    } else if (/^ {0,3}\$\$/.test(line)) {
      const rest = line.trim().slice(2)
      if (!(rest.length > 0 && rest.endsWith('$$'))) math = !math
    } else if (!math && LIST_ITEM.test(line)) {
      inList = true
    }
    current.push(line)
    const next = lines[i + 1]
    if (
      !fence &&
      !math &&
      line.trim() === '' &&
      next !== undefined &&
      next.trim() !== '' &&
      !/^[ \t]/.test(next) &&
      !(inList && LIST_ITEM.test(next))
    ) {
      out.push(current.join('\n'))
      current = []
      inList = false
    }
  }
  if (current.length) out.push(current.join('\n'))
  return out
}

function remember(map: Map<string, Root>, limit: number, key: string, tree: Root): Root {
  map.set(key, tree)
  if (map.size > limit) map.delete(map.keys().next().value as string)
  return tree
}

function cached(map: Map<string, Root>, key: string): Root | undefined {
  const hit = map.get(key)
  if (hit) {
    map.delete(key)
    map.set(key, hit)
  }
  return hit
}

/** One parse of the whole text (cached). */
export function parseWhole(text: string): Root {
  return cached(cache, text) ?? remember(cache, CACHE_LIMIT, text, fromMarkdown(normaliseMathDelimiters(text), OPTIONS))
}

function parseBlock(block: string): Root {
  return cached(blockCache, block) ?? remember(blockCache, BLOCK_CACHE_LIMIT, block, fromMarkdown(block, OPTIONS))
}

/** The blocks a text is parsed in, or null when it is parsed whole. */
function blocksOf(text: string): string[] | null {
  if (text.length < CHUNKED_FROM || REFERENCE.test(text)) return null
  const blocks = splitBlocks(normaliseMathDelimiters(text))
  return blocks.length < 2 ? null : blocks
}

export function parseMarkdown(text: string): Root {
  const blocks = blocksOf(text)
  if (!blocks) return parseWhole(text)
  // Not kept whole: composing the cached blocks costs little.
  return { type: 'root', children: blocks.flatMap((b) => parseBlock(b).children) }
}

/** Rough count of the lines a block takes on screen: each source line, wrapped at `width` characters. */
function screenLines(block: string, width: number): number {
  let lines = 1
  for (const line of block.split('\n')) lines += Math.max(1, Math.ceil(line.length / width))
  return lines
}

/**
 * How many leading blocks of a text fall before its last `lines` lines on screen (whole blocks
 * from the end until they take that many, lines wrapped at `width` characters); 0 when the text
 * is short or parsed whole.
 */
export function blocksBeforeEnd(text: string, lines: number, width = 90): number {
  const blocks = blocksOf(text)
  if (!blocks) return 0
  let size = 0
  let i = blocks.length
  while (i > 0 && size < lines) size += screenLines(blocks[--i], width)
  return i
}

/**
 * The syntax tree of blocks `from` to `to` (exclusive; to the end when left out) of a text cut as
 * `blocksBeforeEnd` cuts it. A text parsed whole is all in block 0.
 */
export function parseMarkdownPart(text: string, from: number, to?: number): Root {
  const blocks = blocksOf(text)
  if (!blocks) return from === 0 && (to === undefined || to > 0) ? parseWhole(text) : { type: 'root', children: [] }
  return { type: 'root', children: blocks.slice(from, to).flatMap((b) => parseBlock(b).children) }
}

/** Test hook. */
export function clearMarkdownCache(): void {
  cache.clear()
  blockCache.clear()
}
