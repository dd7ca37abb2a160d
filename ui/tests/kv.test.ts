import { describe, expect, it } from 'vitest'
import { kv } from '../src/lib/kv'
import { flush, otherWindow, setupCore } from './helpers'

describe('key-value mirror', () => {
  it('is loaded before use and reads synchronously', async () => {
    await setupCore({ a: '1' })
    expect(kv.get('a')).toBe('1')
    expect(kv.get('missing')).toBeNull()
  })

  it('writes show at once and reach the core', async () => {
    const { core } = await setupCore()
    const heard: (string | null)[] = []
    kv.subscribe('k', (v) => heard.push(v))
    kv.set('k', 'v1')
    expect(kv.get('k')).toBe('v1')
    expect(heard).toEqual(['v1'])
    await flush()
    expect(core.kv.get('k')).toBe('v1')
    expect(heard).toEqual(['v1'])
  })

  it('echoes of our earlier writes do not roll a quick series back', async () => {
    const { core } = await setupCore()
    const heard: (string | null)[] = []
    kv.subscribe('w', (v) => heard.push(v))
    for (const v of ['200', '250', '300']) kv.set('w', v)
    await flush()
    expect(heard).toEqual(['200', '250', '300'])
    expect(kv.get('w')).toBe('300')
    expect(core.kv.get('w')).toBe('300')
  })

  it('follows writes and clears made by another window', async () => {
    const { core } = await setupCore({ x: 'old' })
    const other = otherWindow(core)
    const heard: (string | null)[] = []
    kv.subscribe('x', (v) => heard.push(v))
    let cleared = 0
    kv.onCleared(() => cleared++)
    await other.call('kv.set', { key: 'x', value: 'new' })
    await flush()
    expect(kv.get('x')).toBe('new')
    await other.call('kv.set', { key: 'x', value: null })
    await flush()
    expect(kv.has('x')).toBe(false)
    expect(heard).toEqual(['new', null])
    await other.call('kv.clear')
    await flush()
    expect(cleared).toBe(1)
  })

  it('re-reads everything after a reconnect and reports what changed meanwhile', async () => {
    const { core, transport } = await setupCore({ a: '1', b: '2' })
    const heard: string[] = []
    kv.subscribe('a', (v) => heard.push(`a=${v}`))
    kv.subscribe('b', (v) => heard.push(`b=${v}`))
    transport.drop()
    core.kv.set('a', '9')
    core.kv.delete('b')
    transport.reopen()
    await flush()
    expect(kv.get('a')).toBe('9')
    expect(kv.get('b')).toBeNull()
    expect(heard.sort()).toEqual(['a=9', 'b=null'])
  })
})
