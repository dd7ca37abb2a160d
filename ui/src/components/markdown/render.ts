// The one shared Markdown renderer: text in, the interface's own elements out. The syntax tree
// is mapped node by node; a node type the table does not know renders only its children, so raw
// HTML in a model answer shows nothing and never reaches the page as markup.
import type { Nodes, Parents, Root, RootContent } from 'mdast'
import { h, type VNode, type VNodeChild } from 'vue'
import { t } from '../../i18n'
import { createLogger } from '../../lib/logger'
import CodeBlock from './CodeBlock.vue'
import InlineCode from './InlineCode.vue'
import MarkdownImage from './MarkdownImage.vue'
import MarkdownLink from './MarkdownLink.vue'
import MathFormula from './MathFormula.vue'
import { parseMarkdown, parseMarkdownPart } from './parse'

const log = createLogger()

export interface RenderOptions {
  /** Fade and slide blocks in (the streaming reasoning view). */
  animate?: boolean
}

type Mapped = VNodeChild

function children(node: Parents, opts: RenderOptions): Mapped[] {
  return node.children.map((c) => renderNode(c, opts))
}

function fade(opts: RenderOptions): string | undefined {
  return opts.animate ? 'md-fade-in' : undefined
}

/** Dollar signs that came from prose ("$5 and $10") rather than a formula. */
function looksLikeProse(value: string): boolean {
  return value.trim() === '' || /^\s|\s$/.test(value)
}

export function renderNode(node: Nodes | RootContent, opts: RenderOptions = {}): Mapped {
  switch (node.type) {
    case 'root':
      return children(node, opts)
    case 'paragraph':
      return h('p', { class: fade(opts) }, children(node, opts))
    case 'heading':
      return h(`h${Math.min(6, Math.max(1, node.depth))}`, { class: fade(opts) }, children(node, opts))
    case 'text':
      return node.value
    case 'strong':
      return h('strong', children(node, opts))
    case 'emphasis':
      return h('em', children(node, opts))
    case 'delete':
      return h('del', children(node, opts))
    case 'link':
      return h(MarkdownLink, { href: node.url, title: node.title ?? '' }, () => children(node, opts))
    case 'inlineCode':
      return h(InlineCode, { code: node.value })
    case 'code':
      return h(CodeBlock, { code: node.value, language: node.lang ?? '', meta: node.meta ?? '', enableAnimation: !!opts.animate })
    case 'blockquote':
      return h('blockquote', { class: fade(opts) }, children(node, opts))
    case 'list': {
      if (!node.ordered) return h('ul', { class: fade(opts) }, children(node, opts))
      const start = node.start ?? 1
      return h('ol', { class: fade(opts), start: start !== 1 ? start : undefined }, children(node, opts))
    }
    case 'listItem': {
      if (typeof node.checked === 'boolean') {
        // The box goes inside the item's first paragraph, so it stays on the text's line.
        const box = h('input', { type: 'checkbox', checked: node.checked, disabled: true })
        const [first, ...rest] = node.children
        if (first?.type === 'paragraph') {
          const lead = h('p', { class: fade(opts) }, [box, ...children(first, opts)])
          return h('li', { class: 'task-item' }, [lead, ...rest.map((c) => renderNode(c, opts))])
        }
        return h('li', { class: 'task-item' }, [box, ...children(node, opts)])
      }
      return h('li', children(node, opts))
    }
    case 'thematicBreak':
      return h('hr', { class: fade(opts) })
    case 'break':
      return h('br')
    case 'table':
      // The header row is an ordinary row of the body.
      return h('div', { class: ['md-table-wrap', fade(opts)] }, [h('table', [h('tbody', children(node, opts))])])
    case 'tableRow':
      return h('tr', children(node, opts))
    case 'tableCell':
      return h('td', children(node, opts))
    case 'image':
      return h(MarkdownImage, { src: node.url, alt: node.alt ?? '', title: node.title ?? '', enableAnimation: !!opts.animate })
    case 'math':
      return h(MathFormula, { formula: node.value, display: true, class: fade(opts) })
    case 'inlineMath':
      if (looksLikeProse(node.value)) return `$${node.value}$`
      return h(MathFormula, { formula: node.value, display: false })
    default: {
      log.warn('未知的 Markdown 节点类型:', node.type, node)
      return 'children' in node ? children(node as Parents, opts) : null
    }
  }
}

function renderTree(parse: () => Root, opts: RenderOptions): VNode[] {
  try {
    return parse().children.map((c) => renderNode(c, opts)).flat(Infinity as 1) as VNode[]
  } catch (err) {
    log.error('Markdown 渲染失败:', err)
    return [h('div', { class: 'markdown-error' }, t('codeBlock.renderFailed'))]
  }
}

/** The rendered nodes of a Markdown text; a text that cannot be parsed renders one error block. */
export function renderMarkdown(text: string, opts: RenderOptions = {}): VNode[] {
  return renderTree(() => parseMarkdown(text), opts)
}

/** The rendered nodes of blocks `from` to `to` of a text (see `parseMarkdownPart`). */
export function renderMarkdownPart(text: string, from: number, to: number | undefined, opts: RenderOptions = {}): VNode[] {
  return renderTree(() => parseMarkdownPart(text, from, to), opts)
}
