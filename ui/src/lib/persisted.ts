// A ref kept under one key of the key-value store: read at creation (a missing key is
// written with its default), written on every change, and following other windows' writes.
import { ref, watch, type Ref } from 'vue'
import { kv as defaultKv, type KvMirror } from './kv'

export interface Codec<T> {
  decode(text: string): T | undefined
  encode(value: T): string
}

export const boolCodec: Codec<boolean> = {
  decode: (t) => (t === 'true' ? true : t === 'false' ? false : undefined),
  encode: (v) => (v ? 'true' : 'false'),
}

export const numberCodec: Codec<number> = {
  decode: (t) => {
    if (t.trim() === '') return undefined
    const n = Number(t)
    return Number.isFinite(n) ? n : undefined
  },
  encode: (v) => String(v),
}

export const textCodec: Codec<string> = {
  decode: (t) => t,
  encode: (v) => v,
}

export function jsonCodec<T>(): Codec<T> {
  return {
    decode: (t) => {
      try {
        return JSON.parse(t) as T
      } catch {
        return undefined
      }
    },
    encode: (v) => JSON.stringify(v),
  }
}

export function persistedRef<T>(key: string, fallback: T, codec: Codec<T>, store: KvMirror = defaultKv): Ref<T> {
  const stored = store.get(key)
  const decoded = stored === null ? undefined : codec.decode(stored)
  const r = ref(decoded === undefined ? fallback : decoded) as Ref<T>
  if (stored === null) store.set(key, codec.encode(fallback))
  let applyingRemote = false
  store.subscribe(key, (text) => {
    const next = text === null ? undefined : codec.decode(text)
    const value = next === undefined ? fallback : next
    if (codec.encode(value) === codec.encode(r.value)) return
    applyingRemote = true
    r.value = value
    applyingRemote = false
  })
  store.onCleared(() => {
    applyingRemote = true
    r.value = fallback
    applyingRemote = false
  })
  watch(
    r,
    (value) => {
      if (applyingRemote) return
      store.set(key, codec.encode(value))
    },
    { flush: 'sync', deep: true },
  )
  return r
}
