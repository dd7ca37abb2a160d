// Contract tests (tests/contract): the page against the real core in serve mode. They start the
// built program, so they run in their own stage after the build, one file at a time.
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  test: {
    environment: 'happy-dom',
    environmentOptions: {
      happyDOM: { settings: { disableJavaScriptFileLoading: true, disableCSSFileLoading: true, handleDisabledFileLoadingAsSuccess: true } },
    },
    include: ['tests/contract/**/*.contract.ts'],
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
    restoreMocks: true,
  },
})
