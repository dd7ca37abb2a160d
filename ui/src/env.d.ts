/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ZV_FAKE_CORE?: string
  readonly VITE_ZV_ANALYTICS_SRC?: string
  readonly VITE_ZV_ANALYTICS_SITE_ID?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, any>
  export default component
}
