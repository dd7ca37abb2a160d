import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import CodeBlock from '../src/components/markdown/CodeBlock.vue'
import MathFormula from '../src/components/markdown/MathFormula.vue'
import { loadLanguage } from '../src/components/markdown/highlight'
import { loadKatex } from '../src/components/markdown/katex'

// The first screen carries neither the typesetter nor the grammars: they load when first
// shown, and what was shown meanwhile updates itself.
describe('loaded on first use', () => {
  it('shows a code block as plain text until its grammar arrives, then highlights it', async () => {
    const w = mount(CodeBlock, { props: { code: 'fn main() { let x = 1; }', language: 'Rust' } })
    expect(w.get('pre code').text()).toBe('fn main() { let x = 1; }')
    expect(w.find('.hljs-keyword').exists()).toBe(false)
    await loadLanguage('rust')
    // Blocks already shown are coloured in a quiet moment after the grammar arrived.
    await vi.waitFor(() => expect(w.find('.hljs-keyword').exists()).toBe(true))
  })

  it('loads a grammar through an alias, and escapes code while waiting', async () => {
    const w = mount(CodeBlock, { props: { code: '<b onclick="x">a</b>', language: 'svelte' } })
    expect(w.find('b').exists()).toBe(false)
    expect(w.get('pre code').text()).toBe('<b onclick="x">a</b>')
    await loadLanguage('svelte')
    await vi.waitFor(() => expect(w.find('.hljs-tag').exists()).toBe(true))
    expect(w.find('b').exists()).toBe(false)
  })

  it('shows a formula as its source until KaTeX arrives, then typesets it', async () => {
    const w = mount(MathFormula, { props: { formula: '<img src=x> E = mc^2', display: true } })
    expect(w.get('.math-source').text()).toBe('<img src=x> E = mc^2')
    expect(w.find('img').exists()).toBe(false)
    await loadKatex()
    await nextTick()
    expect(w.find('.math-source').exists()).toBe(false)
    expect(w.find('.katex-display').exists()).toBe(true)
  })
})
