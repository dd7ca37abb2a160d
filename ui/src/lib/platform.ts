// Platform tests shared by the shortcuts, the composer and the environment store.

export interface NavigatorLike {
  platform?: string
  userAgent?: string
  vendor?: string
  maxTouchPoints?: number
}

function nav(): NavigatorLike {
  return typeof navigator === 'undefined' ? {} : navigator
}

/** Cmd instead of Ctrl: the platform names a Mac or iOS device, or the user agent says Mac OS X. */
export function isMac(n: NavigatorLike = nav()): boolean {
  const platform = n.platform ?? ''
  const ua = n.userAgent ?? ''
  if (!platform && !ua) return false
  return /Mac|iPod|iPhone|iPad/.test(platform) || ua.includes('Mac OS X')
}

export function isWindows(n: NavigatorLike = nav()): boolean {
  return (n.platform ?? '').startsWith('Win')
}

export function isMobile(n: NavigatorLike = nav()): boolean {
  const text = n.userAgent || n.vendor || ''
  if (/android|ipad|iphone|ipod/i.test(text)) return true
  return n.platform === 'MacIntel' && (n.maxTouchPoints ?? 0) > 1
}
