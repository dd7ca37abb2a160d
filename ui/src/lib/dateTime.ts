// Times shown on the memory and prompts screens: the interface language's numeric date and
// time with two-digit month, day, hour and minute.
export function formatDateTime(ms: number, localeCode: string): string {
  return new Intl.DateTimeFormat(localeCode, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(ms))
}
