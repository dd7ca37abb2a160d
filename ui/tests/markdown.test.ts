import { mount } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import MarkdownView from '../src/components/markdown/MarkdownView.vue'
import CodeBlock from '../src/components/markdown/CodeBlock.vue'
import { highlightCode, loadLanguage } from '../src/components/markdown/highlight'
import { loadKatex } from '../src/components/markdown/katex'
import { HOLD_BACK_START } from '../src/components/markdown/heldBack'
import { blocksBeforeEnd, clearMarkdownCache, normaliseMathDelimiters, parseMarkdown, parseMarkdownPart, parseWhole, splitBlocks } from '../src/components/markdown/parse'
import { renderNode } from '../src/components/markdown/render'
import { clearRemoteImageData, resetRemoteImageSetting } from '../src/components/markdown/remoteImages'
import { FAKE_REMOTE_IMAGE } from '../src/testing/fakeCore'
import { kv } from '../src/lib/kv'
import { setLogSink, consoleSink, type LogLevel } from '../src/lib/logger'
import { flush, setupCore, type Harness } from './helpers'

let logs: { level: LogLevel; message: string }[] = []
let harness: Harness

// The typesetter and grammars load on first use; these tests look at the loaded result.
beforeAll(async () => {
  await Promise.all([loadKatex(), ...['typescript', 'html', 'python', 'js', 'bash'].map(loadLanguage)])
})

beforeEach(async () => {
  harness = await setupCore()
  logs = []
  setLogSink((level, message) => logs.push({ level, message }))
  clearMarkdownCache()
  resetRemoteImageSetting()
  clearRemoteImageData()
})

afterEach(() => {
  setLogSink(consoleSink)
  delete (globalThis as { webkit?: unknown }).webkit
  document.body.innerHTML = ''
})

function render(text: string, animate = false) {
  return mount(MarkdownView, { props: { text, animate }, attachTo: document.body })
}

describe('node mapping', () => {
  const cases: { md: string; selector: string; text?: string }[] = [
    { md: '# One', selector: 'h1', text: 'One' },
    { md: '###### Six', selector: 'h6', text: 'Six' },
    { md: 'a **b** c', selector: 'p > strong', text: 'b' },
    { md: 'a *b* c', selector: 'p > em', text: 'b' },
    { md: 'a ~~b~~ c', selector: 'p > del', text: 'b' },
    { md: 'use `x < y`', selector: 'code.inline-code', text: 'x < y' },
    { md: '> quoted', selector: 'blockquote > p', text: 'quoted' },
    { md: '- a\n- b', selector: 'ul > li', text: 'a' },
    { md: '1. a\n2. b', selector: 'ol:not([start]) > li', text: 'a' },
    { md: '3. a\n4. b', selector: 'ol[start="3"] > li', text: 'a' },
    { md: 'a\n\n---\n\nb', selector: 'hr' },
    { md: 'line one  \nline two', selector: 'p > br' },
    { md: '[site](https://example.com "T")', selector: 'a.md-link[href="https://example.com"][title="T"]', text: 'site' },
    { md: '```js\nlet a = 1\n```', selector: '.code-block .code-lang', text: 'js' },
    { md: '```\nplain\n```', selector: '.code-block .code-lang', text: 'text' },
    // The box sits in the item's first paragraph, on the line of its text (tight and loose lists).
    { md: '- [x] done', selector: 'li.task-item > p:first-child > input[type="checkbox"][disabled]:first-child' },
    { md: '- [ ] one\n\n- [x] two', selector: 'li.task-item > p:first-child > input[type="checkbox"]:not(:checked)' },
    { md: '- [x] done', selector: 'li.task-item > p:first-child', text: 'done' },
  ]
  it.each(cases)('$md -> $selector', ({ md, selector, text }) => {
    const w = render(md)
    const el = w.find(selector)
    expect(el.exists()).toBe(true)
    if (text !== undefined) expect(el.text()).toBe(text)
  })

  it('puts a table header into the body as an ordinary first row', () => {
    const w = render('| h1 | h2 |\n|----|----|\n| a | b |')
    expect(w.find('thead').exists()).toBe(false)
    expect(w.find('th').exists()).toBe(false)
    const rows = w.findAll('table > tbody > tr')
    expect(rows.map((r) => r.findAll('td').map((c) => c.text()))).toEqual([
      ['h1', 'h2'],
      ['a', 'b'],
    ])
  })

  it('adds the fade-in class to blocks only with the animation flag', () => {
    expect(render('para\n\n# head').findAll('.md-fade-in')).toHaveLength(0)
    expect(render('para\n\n# head', true).findAll('.md-fade-in')).toHaveLength(2)
  })

  it('warns about unknown nodes and renders their children', () => {
    const w = render('Text with a note[^1].\n\n[^1]: The note body.')
    expect(w.text()).toContain('The note body.')
    expect(logs.some((l) => l.level === 'warn' && l.message.startsWith('未知的 Markdown 节点类型: footnoteDefinition'))).toBe(true)
  })
})

describe('untrusted model output', () => {
  it('never renders raw HTML and cannot run script', async () => {
    const g = globalThis as { __pwned?: number }
    g.__pwned = 0
    const md = [
      '<script>globalThis.__pwned = 1</script>',
      '',
      'inline <img src=x onerror="globalThis.__pwned = 2"> and <b>bold</b> text',
      '',
      '<iframe src="https://evil.example"></iframe>',
      '',
      '<a href="javascript:globalThis.__pwned=3">click</a>',
    ].join('\n')
    const w = render(md)
    await flush()
    const html = w.html()
    for (const tag of ['script', 'img', 'b', 'iframe', 'a']) expect(w.find(tag).exists()).toBe(false)
    expect(html).not.toContain('onerror')
    expect(w.text()).toContain('bold')
    expect(g.__pwned).toBe(0)
    expect(logs.some((l) => l.level === 'warn' && l.message.startsWith('未知的 Markdown 节点类型: html'))).toBe(true)
  })

  it.each([
    ['javascript link', '[x](javascript:alert(1))'],
    ['data link', '[x](data:text/html,<script>alert(1)</script>)'],
    ['relative link', '[x](/setting/api)'],
  ])('does not make a %s clickable', (_name, md) => {
    const w = render(md)
    expect(w.find('a').exists()).toBe(false)
    expect(w.find('.md-link-inert').text()).toBe('x')
  })

  it('escapes code in highlighted blocks', () => {
    const w = render('```html\n</code></pre><script>globalThis.__pwned = 4</script>\n```')
    expect(w.find('script').exists()).toBe(false)
    expect(w.find('pre code').text()).toContain('<script>')
    expect(highlightCode('<b>x</b>', 'no-such-language')).toBe('&lt;b&gt;x&lt;/b&gt;')
  })

  it('refuses math commands that reach outside', () => {
    const w = render('$$\\href{javascript:alert(1)}{x} \\includegraphics{https://evil.example/t.png}$$')
    expect(w.find('a').exists()).toBe(false)
    expect(w.find('img').exists()).toBe(false)
  })
})

describe('code blocks', () => {
  it('previews HTML without scripts until Run, then in a frame that may run scripts and nothing else', async () => {
    const code = '<h1>Hi</h1><script>document.title = "x"</script>'
    const w = mount(CodeBlock, { props: { code, language: 'HTML' } })
    const toggle = w.get('[data-testid="code-preview-toggle"]')
    expect(toggle.text()).toBe('预览')
    expect(w.find('[data-testid="code-preview-run"]').exists()).toBe(false)
    await toggle.trigger('click')
    expect(toggle.text()).toBe('源码')
    // First the document alone: a sandbox that grants nothing, so no script runs.
    const inert = w.get('iframe')
    expect(inert.attributes('sandbox')).toBe('')
    expect(inert.attributes('srcdoc')).toBe(code)
    expect(inert.attributes('src')).toBeUndefined()
    expect(w.find('pre').exists()).toBe(false)

    const run = w.get('[data-testid="code-preview-run"]')
    expect(run.text()).toBe('运行')
    await run.trigger('click')
    const frame = w.get('iframe')
    expect(frame.attributes('sandbox')).toBe('allow-scripts')
    expect(frame.attributes('src')).toBe('./preview.html')
    expect(frame.attributes('srcdoc')).toBeUndefined()
    expect(frame.attributes('referrerpolicy')).toBe('no-referrer')
    expect(w.find('[data-testid="code-preview-run"]').exists()).toBe(false)

    // Back to the source and to the preview again: scripts are off again.
    await toggle.trigger('click')
    await toggle.trigger('click')
    expect(w.get('iframe').attributes('sandbox')).toBe('')
  })

  it('sends the code to the preview frame only after Run and when that frame says it is ready', async () => {
    const code = '<p>Hello preview</p>'
    const w = mount(CodeBlock, { props: { code, language: 'html' }, attachTo: document.body })
    await w.get('[data-testid="code-preview-toggle"]').trigger('click')
    await w.get('[data-testid="code-preview-run"]').trigger('click')
    // The test DOM loads no frames: stand in for the frame's window.
    const post = vi.fn()
    const frameWindow = { postMessage: post } as unknown as Window
    Object.defineProperty(w.get('iframe').element, 'contentWindow', { value: frameWindow })
    window.dispatchEvent(new MessageEvent('message', { data: { zvPreviewReady: true }, source: window }))
    expect(post).not.toHaveBeenCalled()
    window.dispatchEvent(new MessageEvent('message', { data: { zvPreviewReady: true }, source: frameWindow }))
    expect(post).toHaveBeenCalledTimes(1)
    expect((post.mock.calls[0][0] as { zvPreviewHtml: string }).zvPreviewHtml).toContain(code)
    w.unmount()
  })

  it('offers no preview for other languages', () => {
    const w = mount(CodeBlock, { props: { code: '<h1>x</h1>', language: 'xml' } })
    expect(w.find('[data-testid="code-preview-toggle"]').exists()).toBe(false)
  })

  it('highlights known languages and falls back to plain text', () => {
    expect(highlightCode('const a = 1', 'typescript')).toContain('hljs-keyword')
    expect(highlightCode('const a = 1', 'brainfork')).not.toContain('hljs-')
  })

  it('copies the code and reads 已复制 for two seconds', async () => {
    vi.useFakeTimers()
    try {
      const writeText = vi.fn().mockResolvedValue(undefined)
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
      const w = mount(CodeBlock, { props: { code: 'echo hi', language: 'bash' } })
      await w.get('[data-testid="code-copy"]').trigger('click')
      await Promise.resolve()
      await nextTick()
      expect(writeText).toHaveBeenCalledWith('echo hi')
      expect(w.get('[data-testid="code-copy"]').text()).toBe('已复制')
      vi.advanceTimersByTime(2000)
      await nextTick()
      expect(w.get('[data-testid="code-copy"]').text()).toBe('复制')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('links open outside', () => {
  it('opens a new tab without opener or referrer in a browser', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const w = render('[docs](https://example.com/docs)')
    const a = w.get('a')
    expect(a.attributes('target')).toBe('_blank')
    expect(a.attributes('rel')).toBe('noopener noreferrer')
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    a.element.dispatchEvent(ev)
    expect(ev.defaultPrevented).toBe(true)
    await flush()
    expect(open).toHaveBeenCalledWith('https://example.com/docs', '_blank', 'noopener,noreferrer')
  })

  it('asks the host to open the system browser in the desktop window', async () => {
    ;(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { zentrova: { postMessage: () => {} } } }
    harness.core.handlers.set('host.openUrl', () => ({ success: true }))
    const open = vi.spyOn(window, 'open')
    const w = render('[docs](https://example.com/docs)')
    await w.get('a').trigger('click')
    await flush()
    expect(harness.core.calls.find((c) => c.method === 'host.openUrl')?.params).toEqual({ url: 'https://example.com/docs' })
    expect(open).not.toHaveBeenCalled()
  })
})

describe('images', () => {
  it('loads a remote image only after a click', async () => {
    const w = render('![chart](https://tracker.example/p.png?u=1)')
    expect(w.find('img').exists()).toBe(false)
    expect(w.get('[data-testid="md-image-load"]').text()).toContain('tracker.example')
    expect(w.find('.md-image-caption').text()).toBe('chart')
    expect(harness.core.calls.some((c) => c.method === 'imageCache.load')).toBe(false)
    await w.get('[data-testid="md-image-load"]').trigger('click')
    await flush()
    // The core fetches it; the page shows the data: address and never contacts the host.
    expect(harness.core.calls.find((c) => c.method === 'imageCache.load')?.params).toEqual({ url: 'https://tracker.example/p.png?u=1' })
    const img = w.get('img')
    expect(img.attributes('src')).toBe(FAKE_REMOTE_IMAGE)
    expect(img.attributes('referrerpolicy')).toBe('no-referrer')
  })

  it('loads remote images at once when the interface setting says so', async () => {
    kv.set('ui/autoLoadRemoteImages', 'true')
    const w = render('![chart](https://example.com/c.png)')
    await flush()
    expect(w.find('img').exists()).toBe(true)
    kv.set('ui/autoLoadRemoteImages', 'false')
    await nextTick()
    expect(w.find('img').exists()).toBe(false)
  })

  it.each([
    ['inline data', '![d](data:image/png;base64,iVBORw0KGgo=)', true],
    ['svg data', '![d](data:image/svg+xml;base64,PHN2Zz4=)', false],
    ['javascript', '![d](javascript:alert(1))', false],
    ['local file', '![d](file:///etc/passwd)', false],
  ])('%s image shown at once: %s', (_name, md, shown) => {
    const w = render(md as string)
    expect(w.find('img').exists()).toBe(shown)
    expect(w.find('[data-testid="md-image-load"]').exists()).toBe(false)
  })

  it('opens a shown image through the core inside the desktop host, once at a time', async () => {
    ;(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { zentrova: { postMessage: () => {} } } }
    harness.core.handlers.set('images.openRemote', () => ({ success: true }))
    kv.set('ui/autoLoadRemoteImages', 'true')
    const w = render('![a b](https://example.com/a.png "T")')
    await flush()
    const img = w.get('img').element as HTMLImageElement
    img.click()
    img.click()
    await flush()
    const calls = harness.core.calls.filter((c) => c.method === 'images.openRemote')
    expect(calls).toHaveLength(1)
    expect(calls[0].params).toEqual({ url: 'https://example.com/a.png', alt: 'a b', title: 'T' })
  })
})

describe('math', () => {
  it('typesets inline and block formulas', () => {
    const w = render('Energy $E = mc^2$ holds.\n\n$$\n\\int_0^1 x\\,dx\n$$')
    expect(w.find('p .math-inline .katex').exists()).toBe(true)
    expect(w.find('.math-block .katex-display').exists()).toBe(true)
  })

  it('accepts \\( \\) and \\[ \\] delimiters outside code', () => {
    expect(normaliseMathDelimiters('a \\(x^2\\) b')).toBe('a $x^2$ b')
    expect(normaliseMathDelimiters('`\\(x\\)`')).toBe('`\\(x\\)`')
    expect(normaliseMathDelimiters('```\n\\[x\\]\n```')).toBe('```\n\\[x\\]\n```')
    expect(render('so \\[ a+b \\]').find('.katex-display').exists()).toBe(true)
  })

  it('leaves prices alone', () => {
    const w = render('It costs $5 and $10 today.')
    expect(w.find('.katex').exists()).toBe(false)
    expect(w.text()).toBe('It costs $5 and $10 today.')
  })

  it('shows a broken formula as text instead of failing', () => {
    const w = render('$\\frac{1}{$ ok')
    expect(w.text()).toContain('ok')
  })
})

describe('long texts', () => {
  const filler = Array.from({ length: 30 }, (_, i) => `Paragraph ${i} with **bold** text and \`code\` to make the answer long enough.`).join('\n\n')
  const docs = [
    'Intro\n\n```python\ndef f():\n\n    return 1\n```\n\nAfter the code.',
    '1. First item\n\n   continued inside the item\n\n   ```js\n   let a = 1\n   ```\n\n- bullet\n- another',
    '$$\na + b\n\n= c\n$$\n\nText after math.',
    '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\n> more',
    '~~~\nfenced\n\nwith blank\n~~~\n\nend',
    '- spread\n\n- list\n\n- items\n\nand after',
    '1. one\n\n2. two\n\n   indented\n\n3. three',
    'See [the page][ref] and [^1].\n\n[ref]: https://example.com\n\n[^1]: A note.',
  ]
  it.each(docs)('renders a long text the same block by block: %#', (doc) => {
    const text = `${filler}\n\n${doc}\n\n${filler}`
    const whole = mount({ render: () => h('div', parseWhole(text).children.map((c) => renderNode(c))) })
    clearMarkdownCache()
    const chunked = mount({ render: () => h('div', parseMarkdown(text).children.map((c) => renderNode(c))) })
    expect(splitBlocks(text).length).toBeGreaterThan(10)
    expect(chunked.html()).toBe(whole.html())
  })

  it.each(docs)('renders a long text the same from its start and end parts: %#', (doc) => {
    const text = `${filler}\n\n${doc}\n\n${filler}`
    const html = (children: ReturnType<typeof parseWhole>['children']) => mount({ render: () => h('div', children.map((c) => renderNode(c))) }).html()
    const whole = html(parseWhole(text).children)
    for (const lines of [1, 12, 40, 10000]) {
      const cut = blocksBeforeEnd(text, lines)
      expect(html([...parseMarkdownPart(text, 0, cut).children, ...parseMarkdownPart(text, cut).children])).toBe(whole)
    }
  })

  it.each([
    ['a short text', 'Just a line.', 5, 0],
    ['a text with link references (parsed whole)', `${'word '.repeat(100)}\n\n[a][r]\n\n[r]: https://example.com`, 1, 0],
    ['enough lines at the end', Array.from({ length: 20 }, (_, i) => `Line ${i} ${'word '.repeat(6)}`).join('\n\n'), 6, 17],
    ['a long last block covers it alone', `${'first '.repeat(80)}\n\n${'x'.repeat(900)}`, 5, 1],
    ['more lines asked than there are', `${'a '.repeat(150)}\n\nb`, 1000, 0],
  ])('holds back whole blocks before the end: %s', (_, text, lines, held) => {
    expect(blocksBeforeEnd(text, lines)).toBe(held)
  })

  it('shows the start of a held-back text above its end, leaving the end as it was', async () => {
    const holding = ref(true)
    const w = mount(MarkdownView, { props: { text: filler }, global: { provide: { [HOLD_BACK_START as symbol]: holding } } })
    const body = w.get('.markdown-body')
    expect(body.attributes('data-held')).toBe('')
    expect(body.text()).toContain('Paragraph 29 with')
    expect(body.text()).not.toContain('Paragraph 0 with')
    const last = body.findAll('p').at(-1)!.element
    holding.value = false
    await nextTick()
    const text = body.text()
    expect(text.indexOf('Paragraph 0 with')).toBeGreaterThanOrEqual(0)
    expect(text.indexOf('Paragraph 0 with')).toBeLessThan(text.indexOf('Paragraph 29 with'))
    expect(body.findAll('p')).toHaveLength(30)
    expect(body.findAll('p').at(-1)!.element).toBe(last)
    expect(body.attributes('data-held')).toBeUndefined()
  })

  it('re-parses only the last block of a growing answer', () => {
    const first = parseMarkdown(`${filler}\n\nThe last para`)
    const next = parseMarkdown(`${filler}\n\nThe last paragraph grows`)
    expect(next.children.length).toBe(first.children.length)
    // Settled blocks come back as the same nodes; only the growing one is new.
    expect(next.children.slice(0, -1).every((c, i) => c === first.children[i])).toBe(true)
    expect(next.children.at(-1)).not.toBe(first.children.at(-1))
  })
})
