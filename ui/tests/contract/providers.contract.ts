// Provider and model rules against the real core: the endpoint line each protocol words and
// what a model can do.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { getCurrentModelConfig } from '../../src/api/chats'
import { i18nPlugin } from '../../src/i18n'
import ProviderBasicConfig from '../../src/settings/api/ProviderBasicConfig.vue'
import { useProvidersStore } from '../../src/stores/providers'
import { useContractCore, useFakeProvider } from './realCore'

const env = useContractCore()

/** The basic settings of one provider, following the store as the core pushes changes. */
async function mountBasicConfig(key: string) {
  const store = useProvidersStore()
  await store.ready()
  const Panel = defineComponent(() => () => {
    const provider = store.getProvider(key)
    return provider ? h(ProviderBasicConfig, { provider }) : null
  })
  return mount(Panel, { attachTo: document.body, global: { plugins: [getActivePinia()!, i18nPlugin] } })
}

describe('providers against the core', () => {
  it('shows where a chat request of the Ollama preset and of a custom provider really goes', async () => {
    const ollama = await mountBasicConfig('ollama')
    await vi.waitFor(() => expect(ollama.get('[data-testid="chat-endpoint"]').text()).toContain('http://127.0.0.1:11434/api/chat'), { timeout: 10000 })
    ollama.unmount()

    const key = await useFakeProvider(env.core, env.service, 'm1')
    const custom = await mountBasicConfig(key)
    await vi.waitFor(() => expect(custom.find('[data-testid="chat-endpoint"]').exists()).toBe(true), { timeout: 10000 })
    expect(custom.get('[data-testid="chat-endpoint"]').text()).toContain(`${env.service.url}/v1/chat/completions`)
    // An edited address (one trailing slash) is what the line follows.
    await custom.get('[data-testid="base-url"]').setValue('https://h.example/v1/')
    await vi.waitFor(() => expect(custom.get('[data-testid="chat-endpoint"]').text()).toContain('https://h.example/v1/chat/completions'), { timeout: 10000 })
    custom.unmount()
  })

  it.each([
    ['gpt-4o', 'supported'],
    ['gpt-4', 'unsupported'],
    ['deepseek-r1', 'unsupported'],
    ['qwen-vl-max', 'supported'],
    ['GPT-4O', 'unknown'],
    ['llama3.2:3b', 'unknown'],
    ['toString', 'unknown'],
  ])('the model check says whether %s takes images: %s', async (model, images) => {
    await useFakeProvider(env.core, env.service, model)
    const res = await getCurrentModelConfig('0')
    expect(res.success).toBe(true)
    expect(res.model).toBe(model)
    expect(res.capabilities?.images).toBe(images)
  })
})
