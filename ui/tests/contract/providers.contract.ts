// Provider and model rules against the real core: the endpoint line each protocol words and
// what a model can do.
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { getCurrentModelConfig } from '../../src/api/chats'
import { modelProblemText } from '../../src/components/composer/useSend'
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

  it('refuses a chat whose model cannot be used, with the reason the composer words', async () => {
    const keyless = await env.core.call('providers.add', { name: 'Keyless', providerType: 'openai', baseUrl: `${env.service.url}/v1` })
    await env.core.call('providers.addModel', { key: keyless.key, model: 'k1' })
    await env.core.call('providers.setActive', { key: keyless.key, active: true })
    const off = await useFakeProvider(env.core, env.service, 'o1')
    await env.core.call('providers.setActive', { key: off, active: false })
    const usable = await useFakeProvider(env.core, env.service, 'u1')
    const cases: [string, string, string][] = [
      ['nope', 'm1', 'The chosen AI provider was not found. Set it up in the settings.'],
      [keyless.key, 'k1', 'The AI provider "Keyless" has no API key. Add one in the settings.'],
      [off, 'o1', 'The AI provider "Fake Cloud" is switched off. Switch it on in the settings.'],
      [usable, 'zz', 'The model "zz" is not available at "Fake Cloud". Choose another model in the settings.'],
    ]
    for (const [provider, model, text] of cases) {
      const chat = (await env.core.call('chats.create', { provider, model })).chat
      const check = await getCurrentModelConfig(chat.id)
      expect(check.success, `${provider}/${model}`).toBe(false)
      expect(modelProblemText(check)).toBe(text)
    }
    const fine = (await env.core.call('chats.create', { provider: usable, model: 'u1' })).chat
    expect(await getCurrentModelConfig(fine.id)).toMatchObject({ success: true, model: 'u1', provider: usable })
  })
})
