// The sidebar search: runs 300 ms after the last change of the query; only the answer to the
// latest query is kept, so a slow older search never overwrites newer results.
import { getCurrentScope, onScopeDispose, ref, shallowRef, watch } from 'vue'
import { searchChats, sortByActivity, type ChatSummary } from '../../api/chats'
import { createLogger } from '../../lib/logger'

const log = createLogger('useChatSearch')

export const SEARCH_DELAY_MS = 300
export const SEARCH_LIMIT = 50

export interface SearchStats {
  searchTime: number
}

export function useChatSearch() {
  const searchQuery = ref('')
  const isSearching = ref(false)
  const searchResults = shallowRef<ChatSummary[]>([])
  const searchStats = shallowRef<SearchStats | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null
  let sequence = 0

  function cancelTimer(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function clearResults(): void {
    searchResults.value = []
    searchStats.value = null
    isSearching.value = false
  }

  async function run(raw: string): Promise<void> {
    const mine = ++sequence
    const query = raw.trim()
    if (!query) {
      clearResults()
      return
    }
    try {
      const { results, stats } = await searchChats(query, SEARCH_LIMIT)
      if (mine !== sequence) return
      const seen = new Set<string>()
      const chats: ChatSummary[] = []
      for (const r of results) {
        if (!r?.chat || seen.has(r.chat.id)) continue
        seen.add(r.chat.id)
        chats.push(r.chat)
      }
      searchResults.value = sortByActivity(chats)
      searchStats.value = stats ?? { searchTime: 0 }
    } catch (err) {
      if (mine !== sequence) return
      log.error('搜索出错:', err)
      searchResults.value = []
      searchStats.value = null
    } finally {
      if (mine === sequence) isSearching.value = false
    }
  }

  watch(
    searchQuery,
    (query) => {
    cancelTimer()
    if (query.trim() === '') {
      sequence++
      clearResults()
      return
    }
    isSearching.value = true
    timer = setTimeout(() => {
      timer = null
      void run(query)
    }, SEARCH_DELAY_MS)
    },
    { flush: 'sync' },
  )

  function clearSearch(): void {
    cancelTimer()
    sequence++
    searchQuery.value = ''
    clearResults()
  }

  /** Called when the search box gets focus; the search needs no warm-up. */
  function prepareSearch(): void {}

  if (getCurrentScope()) onScopeDispose(cancelTimer)

  return { searchQuery, isSearching, searchResults, searchStats, clearSearch, prepareSearch }
}

/** The statistics line's parameters: result count and time with one decimal. */
export function statsParams(count: number, stats: SearchStats): { count: number; time: string } {
  return { count, time: (Number(stats.searchTime) || 0).toFixed(1) }
}
