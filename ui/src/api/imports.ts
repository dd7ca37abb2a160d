// Bridge calls of the import on the data screen. Documented in docs/bridge.md ("Import").
import { call } from '../bridge'

export interface ImportFailure {
  success: false
  error?: string
  errorKey?: string
  cancelled?: boolean
  upload?: boolean
}

export interface ImportPreview {
  success: true
  importId: string
  fileName: string
  format: 'history' | 'providers' | 'chatgpt'
  chats: number
  messages: number
  providers: number
  duplicateChats: number
  duplicateProviders: number
  imagesLeftOut: number
  messagesLeftOut: number
  chatsLeftOut: number
  chatList: { title: string; time: number; messages: number }[]
  providerNames: string[]
}

export interface ImportApplied {
  success: true
  chats: number
  messages: number
  providers: number
  duplicateChats: number
  duplicateProviders: number
}

type Answer<T> = T | ImportFailure

export const importApi = {
  chooseFile: () => call<Answer<{ success: true; importId: string; name: string; size: number }>>('import.chooseFile', {}),
  begin: (name: string, size: number) => call<Answer<{ success: true; importId: string }>>('import.begin', { name, size }),
  chunk: (importId: string, offset: number, data: string) =>
    call<Answer<{ success: true; received: number }>>('import.chunk', { importId, offset, data }),
  preview: (importId: string) => call<Answer<ImportPreview>>('import.preview', { importId }),
  apply: (importId: string) => call<Answer<ImportApplied>>('import.apply', { importId }),
  discard: (importId: string) => call<{ success: boolean }>('import.discard', { importId }),
}
