// Start-up step 1: interface log lines travel to the host's log, and the host's records
// (its own and ours) are printed in this window's console.
import { getBridge, type BridgeClient } from './bridge'
import { LOG_LEVELS, consoleSink, levelNumber, setLogSink, stripAnsi, type LogLevel } from './lib/logger'

let installed = false

function levelOf(n: unknown): LogLevel {
  const i = typeof n === 'number' ? Math.round(n) - 1 : 2
  return LOG_LEVELS[Math.min(4, Math.max(0, i))]
}

export function initLogBridge(bridge?: BridgeClient): void {
  if (installed) return
  installed = true
  try {
    const client = bridge ?? getBridge()
    client.on('log.record', (p: { level?: number; message?: string }) => {
      consoleSink(levelOf(p?.level), stripAnsi(String(p?.message ?? '')))
    })
    setLogSink((level, message) => {
      // Before the first connection lines wait for it (start-up logs before the socket is
      // open); while a dropped connection is down they go to the console instead of piling up.
      if (!client.isConnected && client.hasConnected) {
        consoleSink(level, message)
        return
      }
      client.call('log.write', { level: levelNumber(level), message }).catch(() => consoleSink(level, message))
    })
  } catch (err) {
    setLogSink(consoleSink)
    consoleSink('warn', `Host log bridge failed, logging to the console: ${err instanceof Error ? err.message : String(err)}`)
  }
}

/** Test hook. */
export function resetLogBridge(): void {
  installed = false
  setLogSink(consoleSink)
}
