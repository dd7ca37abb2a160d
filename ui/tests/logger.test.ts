import { afterEach, describe, expect, it, vi } from 'vitest'
import { analyticsConfig, applyAnalyticsConsent } from '../src/analytics'
import { createLogger, formatArgs, stripAnsi } from '../src/lib/logger'
import { initLogBridge, resetLogBridge } from '../src/logBridge'
import { flush, setupCore } from './helpers'

afterEach(() => resetLogBridge())

describe('shared logger', () => {
  it('formats arguments like the core: text, JSON, error with stack', () => {
    const err = new Error('bad')
    err.stack = 'Error: bad\n    at here'
    const circular: any = {}
    circular.self = circular
    expect(formatArgs(['a', 1, { b: [true, null] }])).toBe('a 1 {"b":[true,null]}')
    expect(formatArgs(['failed:', err])).toBe('failed: bad\nError: bad\n    at here')
    expect(formatArgs([undefined, circular])).toBe('undefined [object Object]')
  })

  it('strips ANSI colour codes', () => {
    expect(stripAnsi('\x1b[32mINFO\x1b[0m [Host] up')).toBe('INFO [Host] up')
  })

  it('routes interface lines to the host and prints host records', async () => {
    const { core } = await setupCore()
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    initLogBridge()
    createLogger('EditArea').warn('x', { n: 1 })
    await flush()
    expect(core.logs).toEqual([{ level: 4, message: '[EditArea] x {"n":1}' }])
    core.broadcast('log.record', { level: 5, message: '\x1b[31m[Rpc] boom\x1b[0m' })
    core.broadcast('log.record', { level: 3, message: 'plain' })
    await flush()
    expect(error).toHaveBeenCalledWith('[Rpc] boom')
    expect(info).toHaveBeenCalledWith('plain')
  })
})

describe('analytics gate', () => {
  afterEach(() => document.getElementById('zv-analytics')?.remove())

  it.each([
    [{}, null],
    [{ VITE_ZV_ANALYTICS_SRC: '' }, null],
    [{ VITE_ZV_ANALYTICS_SRC: 'http://insecure.example/script.js' }, null],
    [{ VITE_ZV_ANALYTICS_SRC: 'https://127.0.0.1:9/api/script.js' }, { src: 'https://127.0.0.1:9/api/script.js', siteId: undefined }],
  ])('config from %o', (env, expected) => {
    expect(analyticsConfig(env)).toEqual(expected)
  })

  it('loads no script without a configuration, whatever the consent', () => {
    applyAnalyticsConsent(true, null)
    expect(document.querySelector('script#zv-analytics')).toBeNull()
  })

  it('loads the configured script only while consent is on', () => {
    const cfg = { src: 'https://127.0.0.1:9/api/script.js', siteId: '2' }
    applyAnalyticsConsent(false, cfg)
    expect(document.getElementById('zv-analytics')).toBeNull()
    applyAnalyticsConsent(true, cfg)
    const s = document.getElementById('zv-analytics') as HTMLScriptElement
    expect(s.src).toBe(cfg.src)
    expect(s.dataset.siteId).toBe('2')
    vi.spyOn(console, 'info').mockImplementation(() => {})
    applyAnalyticsConsent(false, cfg)
    expect(document.getElementById('zv-analytics')).toBeNull()
  })
})
