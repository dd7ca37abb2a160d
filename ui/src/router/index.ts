// Hash-history routes: every screen address renders ChatPage, which picks its content by
// route name.
import { createRouter, createWebHashHistory, type RouteLocationNormalizedLoaded, type RouteRecordRaw } from 'vue-router'
import ChatPage from '../pages/ChatPage.vue'

export const SETTING_TABS = ['api', 'model', 'mcp', 'ui', 'data', 'guide', 'about'] as const
export type SettingTab = (typeof SETTING_TABS)[number]

/** The settings tab of a route: its `tab` parameter when known, otherwise "api". */
export function settingTab(route: Pick<RouteLocationNormalizedLoaded, 'params'>): SettingTab {
  const raw = route.params.tab
  const tab = Array.isArray(raw) ? raw[0] : raw
  return (SETTING_TABS as readonly string[]).includes(tab ?? '') ? (tab as SettingTab) : 'api'
}

/** Routes whose path is remembered as the last chat route. */
export const CHAT_ROUTE_NAMES = ['Layout', 'Chat'] as const

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Layout', component: ChatPage },
  { path: '/chat/:uuid', name: 'Chat', component: ChatPage },
  { path: '/prompts', name: 'Prompts', component: ChatPage },
  { path: '/memory', name: 'Memory', component: ChatPage },
  { path: '/setting', redirect: '/setting/api' },
  { path: '/setting/:tab', name: 'Setting', component: ChatPage },
  // An address no screen knows opens the new-chat screen instead of a blank window.
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes })
}
