// Components built alongside the chat page: the composer and the side panel. They are picked up
// when their files exist, so the page works (with an empty place) before they land.
import { defineAsyncComponent, defineComponent, h, type Component } from 'vue'

const composerModules = import.meta.glob<{ default: Component }>('../composer/Composer.vue')
const sidePanelModules = import.meta.glob<{ default: Component }>('../sidepanel/SidePanel.vue')

function pick(modules: Record<string, () => Promise<{ default: Component }>>, name: string): Component {
  const load = Object.values(modules)[0]
  if (load) return defineAsyncComponent(async () => (await load()).default)
  return defineComponent({ name, setup: () => () => h('div', { class: `slot-placeholder ${name}` }) })
}

export const Composer = pick(composerModules, 'composer-slot')
export const SidePanel = pick(sidePanelModules, 'side-panel-slot')
