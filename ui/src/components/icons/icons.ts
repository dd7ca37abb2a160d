// Every icon the interface draws, as strokes on a 24-unit grid. Rectangles and circles are
// written as paths so one shape type covers all of them.

export interface IconShape {
  paths: readonly string[]
  /** Drawn as a solid shape in the text colour. */
  filled?: boolean
  /** No outline: a filled shape with sharp edges. */
  noStroke?: boolean
  /** Stroke width when the icon needs another than the default (dots drawn as round caps). */
  strokeWidth?: number
}

const circle = (cx: number, cy: number, r: number) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`
const roundRect = (x: number, y: number, w: number, h: number, r: number) =>
  `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${h - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(h - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}Z`

const line = (...paths: string[]): IconShape => ({ paths })

export const ICONS = {
  // actions
  plus: line('M12 5v14M5 12h14'),
  x: line('M6 6l12 12M18 6L6 18'),
  check: line('M5 12l5 5 9-10'),
  copy: line('M8 8h12v12H8z', 'M16 8V4H4v12h4'),
  pencil: line('M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z'),
  edit: line('M12 20h9M16.5 3.5a2.12 2.12 0 0 1 3 3L7 19l-4 1 1-4Z'),
  newChat: line('M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4Z'),
  trash: line('M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3'),
  download: line('M12 3v12M7 10l5 5 5-5M5 21h14'),
  refresh: line('M21 12a9 9 0 1 1-2.64-6.36M21 3v6h-6'),
  regenerate: line('M3 12a9 9 0 1 0 3-6.7L3 8', 'M3 3v5h5'),
  history: line('M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 7v5l3 3'),
  search: line('M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14ZM20 20l-4-4'),
  pin: line('M12 17v5M9 10.8V4h6v6.8l2.6 2.6c.3.3.4.6.4 1V16H6v-1.6c0-.4.1-.7.4-1Z'),
  test: line('M13 2 3 14h9l-1 8 10-12h-9l1-8Z'),
  link: line('M10 13a5 5 0 0 0 7.07 0l3-3a5 5 0 0 0-7.07-7.07l-1 1M14 11a5 5 0 0 0-7.07 0l-3 3a5 5 0 0 0 7.07 7.07l1-1'),
  external: line('M14 4h6v6M20 4l-8 8M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5'),
  eye: line('M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12Zm10 3a3 3 0 1 0 0-6 3 3 0 0 0 0 6Z'),
  eyeOff: line(
    'M3 3l18 18M10.6 10.6a3 3 0 0 0 4.2 4.2M9.9 5.1A10.4 10.4 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3.2 4.2M6.6 6.6C3.9 8.4 2 12 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6',
  ),
  more: { paths: ['M5 12h.01M12 12h.01M19 12h.01'], strokeWidth: 3.2 },
  spinner: line('M21 12a9 9 0 1 1-6.2-8.56'),
  // arrows and chevrons
  arrowUp: line('M12 19V5M6 11l6-6 6 6'),
  arrowDown: line('M12 5v14M6 13l6 6 6-6'),
  arrowLeft: line('M19 12H5M11 18l-6-6 6-6'),
  chevronDown: line('M6 9l6 6 6-6'),
  chevronLeft: line('M15 6l-6 6 6 6'),
  chevronRight: line('M9 6l6 6-6 6'),
  // run state
  stop: { paths: ['M8 8h8v8H8Z'], filled: true },
  stopped: { paths: [roundRect(7, 7, 10, 10, 1.5)], filled: true, noStroke: true },
  alert: line(circle(12, 12, 9), 'M12 7v6M12 16.5v.5'),
  tokens: line(circle(12, 12, 9), 'M12 8v8M8 12h8'),
  // things
  plug: line('M9 2v6M15 2v6M6 8h12v3a6 6 0 0 1-12 0ZM12 17v5'),
  plugZap: line('M9 2v6M15 2v6M6 8h12v3a6 6 0 0 1-12 0ZM12 17v5M13 10l-2 3h2l-2 3'),
  image: line('M4 5h16v14H4ZM4 16l5-5 4 4 2-2 5 5M15.5 9.5a1.5 1.5 0 1 0 0-.01'),
  photo: line(roundRect(3, 3, 18, 18, 2), circle(9, 9, 2), 'm21 15-5-5L5 21'),
  photoOff: line(roundRect(3, 3, 18, 18, 2), 'm3 3 18 18'),
  folder: line('M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5Z'),
  code: line('m8 6-6 6 6 6M16 6l6 6-6 6'),
  chip: line(roundRect(5, 5, 14, 14, 3), 'M9 1v4M15 1v4M9 19v4M15 19v4M1 9h4M1 15h4M19 9h4M19 15h4'),
  brain: line(
    'M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 6 0V7a3 3 0 0 0-3-3ZM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-6 0',
  ),
  book: line('M4 19.5A2.5 2.5 0 0 1 6.5 17H20V3H6.5A2.5 2.5 0 0 0 4 5.5ZM4 19.5A2.5 2.5 0 0 0 6.5 22H20v-5'),
  sidebarLeft: line(roundRect(3, 4, 18, 16, 3), 'M9 4v16'),
  sidebarRight: line(roundRect(3, 4, 18, 16, 3), 'M15 4v16'),
  // settings sections
  settings: line(
    'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-2.9 1.2V21a2 2 0 1 1-4 0v-.1A1.7 1.7 0 0 0 7 19.4a1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1A1.7 1.7 0 0 0 3.6 14H3a2 2 0 1 1 0-4h.1A1.7 1.7 0 0 0 4.6 7a1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V1a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V7a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z',
  ),
  key: line('M15 7a4 4 0 1 1-3.5 6L4 20.5V17h3v-3h3l1.5-1.5A4 4 0 0 1 15 7ZM16 8h.01'),
  cpu: line('M7 7h10v10H7ZM10 10h4v4h-4ZM10 2v3M14 2v3M10 19v3M14 19v3M2 10h3M2 14h3M19 10h3M19 14h3'),
  server: line('M3 4h18v7H3ZM3 13h18v7H3ZM7 7.5h.01M7 16.5h.01'),
  palette: line('M12 21a9 9 0 1 1 9-9c0 2-1.5 3-3 3h-2a2 2 0 0 0-1.5 3.3A1.5 1.5 0 0 1 12 21ZM7.5 11h.01M10 7h.01M15 7h.01'),
  database: line('M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3ZM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3'),
  info: line('M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM12 16v-5M12 8h.01'),
  wrench: line('M14.7 6.3a4 4 0 0 0 5 5L21 13l-8 8-4-4 8-8-1.3-1.3ZM14.7 6.3 12 3.6a4 4 0 0 0-5.7 5.7L9 12'),
  sparkles: line('M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8ZM19 15l.9 2.1L22 18l-2.1.9L19 21l-.9-2.1L16 18l2.1-.9Z'),
} satisfies Record<string, IconShape>

export type IconName = keyof typeof ICONS
