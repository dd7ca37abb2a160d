// After a restore the core restarts with the restored data: every window reloads once it is
// back, so no screen keeps showing the data that was replaced.
import type { BridgeClient } from '../../bridge'

export function reloadAfterRestore(bridge: BridgeClient, reload: () => void = () => location.reload()): void {
  let restored = false
  bridge.on('backup.restored', () => (restored = true))
  bridge.onEvent('reconnected', () => {
    if (restored) reload()
  })
}
