// Screenshots of one screen in both themes (the theme is a setting the page follows live).
import { rpc } from './chat-helpers.mjs'
import { screenshot } from './harness.mjs'

export async function setTheme(page, theme) {
  await rpc(page, 'settings.set', { key: 'theme', value: theme })
  await page.waitForFunction((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme)
}

/** Takes `<name>-light.png` and `<name>-dark.png`, then goes back to the light theme. */
export async function screenshotBothThemes(page, name, prepare = async () => {}) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme)
    await prepare()
    await screenshot(page, `${name}-${theme}`)
  }
  await setTheme(page, 'light')
}

export async function setLanguage(page, code) {
  await rpc(page, 'kv.set', { key: 'zentrova-locale', value: code })
  await page.reload({ waitUntil: 'load' })
  await page.waitForFunction((c) => document.documentElement.lang === c, code)
}
