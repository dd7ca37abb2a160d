// Fixed addresses the provider screens use.

/** The local Ollama server's default address (no path, no trailing slash). */
export const OLLAMA_DEFAULT_ADDRESS = 'http://127.0.0.1:11434'

/** The help page behind "Don't know how to get the key?" (a build setting). */
export const API_KEY_HELP_URL: string = import.meta.env.VITE_ZV_API_KEY_HELP_URL || 'https://zentrova.app/docs/api-keys'
