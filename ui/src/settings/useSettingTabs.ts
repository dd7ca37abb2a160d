// The settings page's tabs: the current one from the route, and navigation between them.
import { computed } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { SETTING_TABS, settingTab, type SettingTab } from '../router'

export function isSettingTab(tab: unknown): tab is SettingTab {
  return typeof tab === 'string' && (SETTING_TABS as readonly string[]).includes(tab)
}

export function useSettingTabs() {
  const route = useRoute()
  const router = useRouter()
  const activeTab = computed<SettingTab>(() => settingTab(route))

  /** Goes to a known tab; any other value is ignored. */
  function switchTab(tab: string): void {
    if (!isSettingTab(tab)) return
    void router.push({ name: 'Setting', params: { tab } })
  }

  return { activeTab, switchTab, tabs: SETTING_TABS }
}
