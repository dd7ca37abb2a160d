// Values that live for one window session only (the browser's session store).
export const sessionValues = {
  get(key: string): string | null {
    try {
      return sessionStorage.getItem(key)
    } catch {
      return null
    }
  },
  set(key: string, value: string | null): void {
    try {
      if (value === null) sessionStorage.removeItem(key)
      else sessionStorage.setItem(key, value)
    } catch {
      // Storage can be unavailable (private mode, quota); the value then lives nowhere.
    }
  },
}
