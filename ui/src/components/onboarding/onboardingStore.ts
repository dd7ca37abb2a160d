// "onboarding": the persisted first-run progress, one key-value entry per field.
import { defineStore } from 'pinia'
import { boolCodec, persistedRef, textCodec } from '../../lib/persisted'

export type OnboardingStep = 'welcome' | 'model-config' | 'complete'

export const useOnboardingStore = defineStore('onboarding', () => {
  const hasCompletedOnboarding = persistedRef('onboarding/hasCompletedOnboarding', false, boolCodec)
  const currentStep = persistedRef<string>('onboarding/currentStep', 'welcome', textCodec)
  const showOnboardingDialog = persistedRef('onboarding/showOnboardingDialog', false, boolCodec)

  function needsOnboarding(): boolean {
    return !hasCompletedOnboarding.value
  }

  function startOnboarding(): void {
    currentStep.value = 'welcome'
    showOnboardingDialog.value = true
  }

  function completeOnboarding(): void {
    hasCompletedOnboarding.value = true
    currentStep.value = 'complete'
    showOnboardingDialog.value = false
  }

  function nextStep(): void {
    if (currentStep.value === 'welcome') currentStep.value = 'model-config'
    else completeOnboarding()
  }

  function skipOnboarding(): void {
    completeOnboarding()
  }

  function resetOnboarding(): void {
    hasCompletedOnboarding.value = false
    currentStep.value = 'welcome'
    showOnboardingDialog.value = false
  }

  function setShowOnboardingDialog(open: boolean): void {
    showOnboardingDialog.value = open
  }

  function setCurrentStep(step: OnboardingStep): void {
    currentStep.value = step
  }

  return {
    hasCompletedOnboarding,
    currentStep,
    showOnboardingDialog,
    needsOnboarding,
    startOnboarding,
    nextStep,
    skipOnboarding,
    completeOnboarding,
    resetOnboarding,
    setShowOnboardingDialog,
    setCurrentStep,
  }
})
