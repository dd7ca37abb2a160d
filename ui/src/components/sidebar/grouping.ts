// Which groups the sidebar shows: pinned chats on top, then runs of chats by the local day of
// their last activity; one flat group of results while a search is typed.
import { activityTime, sortByActivity, type ChatSummary } from '../../api/chats'

export type TimeCategory = 'today' | 'yesterday' | 'within7Days' | 'earlier'

export interface ChatGroup {
  /** Catalogue key of the heading, or '' for a group without heading. */
  category: '' | TimeCategory
  chats: ChatSummary[]
}

/** Start of the local calendar day `daysBack` days before the day of `now`. */
export function localMidnight(now: number, daysBack = 0): number {
  const d = new Date(now)
  d.setHours(0, 0, 0, 0)
  // Calendar days, so a day with a daylight-saving shift still counts as one day.
  if (daysBack) d.setDate(d.getDate() - daysBack)
  return d.getTime()
}

export function timeCategory(time: number, now: number): TimeCategory {
  if (time >= localMidnight(now)) return 'today'
  if (time >= localMidnight(now, 1)) return 'yesterday'
  if (time >= localMidnight(now, 7)) return 'within7Days'
  return 'earlier'
}

export interface GroupInput {
  chats: readonly ChatSummary[]
  query: string
  searchResults: readonly ChatSummary[]
  isSearching: boolean
  now: number
}

export function groupChats({ chats, query, searchResults, isSearching, now }: GroupInput): ChatGroup[] {
  if (query.trim() !== '') {
    // While a search runs with nothing found yet, the whole list stays in view.
    const shown = isSearching && searchResults.length === 0 ? chats : searchResults
    return shown.length ? [{ category: '', chats: sortByActivity(shown) }] : []
  }
  const sorted = sortByActivity(chats)
  const groups: ChatGroup[] = []
  const pinned = sorted.filter((c) => c.pinned)
  if (pinned.length) groups.push({ category: '', chats: pinned })
  let run: ChatGroup | null = null
  for (const chat of sorted) {
    if (chat.pinned) continue
    const category = timeCategory(activityTime(chat), now)
    if (!run || run.category !== category) {
      run = { category, chats: [] }
      groups.push(run)
    }
    run.chats.push(chat)
  }
  return groups
}
