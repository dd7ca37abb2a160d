// First-run logic: the Ollama probe with auto-configuration, the step contents and the
// hand-off to the provider settings' add dialog.
import { computed, ref, type Ref } from 'vue'
import type { Router } from 'vue-router'
import { createLogger } from '../../lib/logger'
import { useProvidersStore } from '../../stores/providers'
import { useSettingsStore } from '../../stores/settings'
import { useOnboardingStore } from './onboardingStore'

const log = createLogger('useOnboarding')

export interface StepConfig {
  title: string
  content: string
  primaryButton: string
  secondaryButton?: string
}

/** Catalogue keys of a step's texts. */
export function stepConfig(step: string, ollamaConnected: boolean | null): StepConfig {
  if (step === 'welcome')
    return {
      title: 'onboarding.welcome.title',
      content: 'onboarding.welcome.content',
      primaryButton: 'onboarding.welcome.primaryButton',
      secondaryButton: 'onboarding.welcome.secondaryButton',
    }
  if (step === 'model-config' && ollamaConnected === true)
    return {
      title: 'onboarding.ollamaConnected.title',
      content: 'onboarding.ollamaConnected.content',
      primaryButton: 'onboarding.ollamaConnected.primaryButton',
    }
  if (step === 'model-config')
    return {
      title: 'onboarding.modelConfig.title',
      content: 'onboarding.modelConfig.content',
      primaryButton: 'onboarding.modelConfig.primaryButton',
      secondaryButton: 'onboarding.modelConfig.secondaryButton',
    }
  return { title: '', content: '', primaryButton: 'common.confirm' }
}

// Shared by every user of the composable; not persisted.
const isCheckingOllama = ref(false)
const ollamaConnected: Ref<boolean | null> = ref(null)

export function useOnboarding(router?: Router) {
  const store = useOnboardingStore()
  const providers = useProvidersStore()
  const settings = useSettingsStore()

  const currentStep = computed(() => store.currentStep)
  const showOnboardingDialog = computed(() => store.showOnboardingDialog)
  const currentStepConfig = computed(() => stepConfig(store.currentStep, ollamaConnected.value))

  async function configureOllama(models: string[]): Promise<void> {
    try {
      log.info('Auto-configuring Ollama with models:', models)
      await providers.setProviderActive('ollama', true)
      await providers.setProviderModels('ollama', models)
      if (!settings.currentModel) {
        settings.currentModel = models[0]
        settings.currentProvider = 'ollama'
        log.info(`Auto-selected model: ${models[0]}`)
      }
      log.info('Ollama auto-configuration completed:', {
        modelsAdded: models.length,
        isActive: true,
        currentModel: settings.currentModel,
        currentProvider: settings.currentProvider,
      })
    } catch (err) {
      log.error('Failed to auto-configure Ollama:', err)
    }
  }

  async function checkOllamaConnection(): Promise<boolean> {
    isCheckingOllama.value = true
    try {
      await providers.ready()
      if (!providers.getProvider('ollama')) {
        log.warn('Ollama provider not found')
        return false
      }
      const models = await providers.fetchProviderModels('ollama')
      const connected = models.length > 0
      log.info(`Ollama connection check: ${connected ? 'success' : 'failed'}`, models.length)
      if (connected) await configureOllama(models)
      ollamaConnected.value = connected
      return connected
    } catch (err) {
      log.warn('Ollama connection check failed:', err)
      ollamaConnected.value = false
      return false
    } finally {
      isCheckingOllama.value = false
    }
  }

  function initializeOnboarding(): void {
    if (store.needsOnboarding()) store.startOnboarding()
  }

  async function nextStep(): Promise<void> {
    if (store.currentStep === 'welcome') await checkOllamaConnection()
    store.nextStep()
  }

  function completeOnboarding(options: { navigate?: boolean } = {}): void {
    const navigate = options.navigate ?? true
    if (navigate && store.currentStep === 'model-config' && ollamaConnected.value === false)
      void router?.push('/setting/api?showAddProvider=true')
    store.completeOnboarding()
  }

  function resetOnboarding(): void {
    store.resetOnboarding()
    ollamaConnected.value = null
  }

  return {
    isCheckingOllama,
    ollamaConnected,
    needsOnboarding: store.needsOnboarding,
    showOnboardingDialog,
    currentStep,
    currentStepConfig,
    initializeOnboarding,
    startOnboarding: store.startOnboarding,
    nextStep,
    skipOnboarding: store.skipOnboarding,
    completeOnboarding,
    closeOnboardingDialog: () => store.setShowOnboardingDialog(false),
    resetOnboarding,
    checkOllamaConnection,
  }
}

/** Test hook: back to "not probed". */
export function resetOnboardingProbe(): void {
  isCheckingOllama.value = false
  ollamaConnected.value = null
}
