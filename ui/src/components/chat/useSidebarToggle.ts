// The header's sidebar toggle. Expanding the sidebar in a narrow desktop window first widens the
// window to 768 px so the conversation keeps its room.
import { hasDesktopHost } from '../../bridge'
import { getWindowState, setWindowSize } from '../../api/window'
import { createLogger } from '../../lib/logger'
import { useChatStore } from '../../stores/chat'

const log = createLogger()
export const MIN_WINDOW_WIDTH = 768

export interface WindowOps {
  inDesktop: () => boolean
  getState: typeof getWindowState
  setSize: typeof setWindowSize
  wait: (ms: number) => Promise<void>
}

const defaultOps: WindowOps = {
  inDesktop: hasDesktopHost,
  getState: getWindowState,
  setSize: setWindowSize,
  wait: (ms) => new Promise((r) => setTimeout(r, ms)),
}

/** Widens a desktop window narrower than 768 px; never fails. */
export async function ensureWindowWidth(ops: WindowOps = defaultOps): Promise<void> {
  try {
    if (!ops.inDesktop()) {
      log.info('不在桌面环境中，跳过窗口大小调整')
      return
    }
    const state = await ops.getState()
    log.info('当前窗口大小:', { width: state?.width, height: state?.height })
    const width = state?.width
    const height = state?.height
    if (typeof width !== 'number' || typeof height !== 'number' || !width || !height) {
      log.warn('无法获取窗口大小，跳过调整')
      return
    }
    if (width < MIN_WINDOW_WIDTH) {
      log.info('窗口宽度不足768px，开始调整窗口大小')
      const h = Math.round(height)
      const res = await ops.setSize(MIN_WINDOW_WIDTH, h)
      if (res && res.success === false) throw new Error(res.error || 'resize failed')
      log.info('窗口大小调整完成: 768 x', h)
      await ops.wait(150)
    } else {
      log.info('窗口宽度已足够，无需调整')
    }
  } catch (err) {
    log.error('窗口大小调整失败:', err)
  }
}

export function useSidebarToggle(ops: WindowOps = defaultOps) {
  const layout = useChatStore()
  async function toggle(): Promise<void> {
    if (!layout.isSidebarCollapsed) {
      layout.isSidebarCollapsed = true
      return
    }
    await ensureWindowWidth(ops)
    layout.isSidebarCollapsed = false
  }
  return { toggle }
}
