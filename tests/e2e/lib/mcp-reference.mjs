// The MCP reference server from npm (tests/mcp) over streamable HTTP on a loopback port the
// system chooses, with a scrubbed environment (its get-env tool would show ours).
import { spawn } from 'node:child_process'
import path from 'node:path'
import { repoRoot } from './harness.mjs'

export async function startMcpReference({ timeoutMs = 30000 } = {}) {
  const peers = path.join(repoRoot, 'tests/mcp')
  const script = path.join(peers, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js')
  const proc = spawn(process.execPath, ['--require', path.join(peers, 'loopback.cjs'), script, 'streamableHttp'], {
    env: { PATH: '/usr/local/bin:/usr/bin:/bin', PORT: '0' },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  proc.stderr.setEncoding('utf8')
  const port = await new Promise((resolve, reject) => {
    let seen = ''
    const timer = setTimeout(() => reject(new Error(`the MCP reference server did not start: ${seen}`)), timeoutMs)
    proc.stderr.on('data', (d) => {
      seen += d
      const m = /ZV_LISTENING (\d+)\n/.exec(seen)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[1]))
      }
    })
    proc.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`the MCP reference server exited (${code}): ${seen}`))
    })
  })
  proc.stderr.resume()
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    stop: async () => {
      if (proc.exitCode !== null) return
      const gone = new Promise((r) => proc.once('exit', r))
      proc.kill('SIGKILL')
      await gone
    },
  }
}
