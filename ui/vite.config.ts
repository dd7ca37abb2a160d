/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Served from zentrova://app/ in the desktop window and from http://127.0.0.1:PORT/ in serve
// mode, so every asset path is relative. The page runs under a CSP without inline scripts or
// eval: the build must not emit either.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: 'happy-dom',
    // Tests never fetch: scripts the code under test adds are not loaded.
    environmentOptions: {
      happyDOM: { settings: { disableJavaScriptFileLoading: true, disableCSSFileLoading: true, handleDisabledFileLoadingAsSuccess: true } },
    },
    include: ['tests/**/*.test.ts'],
    // Generous limits: on a loaded machine a screen loaded on first use takes seconds to transform.
    testTimeout: 30000,
    restoreMocks: true,
  },
})
