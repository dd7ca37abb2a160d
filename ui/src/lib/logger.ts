// The shared logger: five levels, an optional "[Tag] " prefix, arguments joined by one
// space. Records go to the current sink: the console until start-up routes them to the host.

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error'

export const LOG_LEVELS: readonly LogLevel[] = ['trace', 'debug', 'info', 'warn', 'error']

/** Wire number of a level (trace 1 ... error 5), as the host's log expects. */
export function levelNumber(level: LogLevel): number {
  return LOG_LEVELS.indexOf(level) + 1
}

export type LogSink = (level: LogLevel, message: string) => void

/** Text form of one argument: text as is, an error as message + newline + stack, else JSON. */
export function formatArg(value: unknown): string {
  if (typeof value === 'string') return value
  if (value instanceof Error) return `${value.message}\n${value.stack ?? ''}`
  if (value === undefined) return 'undefined'
  try {
    const json = JSON.stringify(value)
    return json === undefined ? String(value) : json
  } catch {
    return String(value)
  }
}

export function formatArgs(args: readonly unknown[]): string {
  return args.map(formatArg).join(' ')
}

export const consoleSink: LogSink = (level, message) => {
  const fn = level === 'trace' ? console.debug : console[level]
  fn.call(console, message)
}

let sink: LogSink = consoleSink

export function setLogSink(next: LogSink): void {
  sink = next
}

export function getLogSink(): LogSink {
  return sink
}

export interface Logger {
  trace(...args: unknown[]): void
  debug(...args: unknown[]): void
  info(...args: unknown[]): void
  warn(...args: unknown[]): void
  error(...args: unknown[]): void
}

export function createLogger(tag?: string): Logger {
  const prefix = tag ? `[${tag}] ` : ''
  const emit = (level: LogLevel, args: unknown[]) => {
    try {
      sink(level, prefix + formatArgs(args))
    } catch {
      consoleSink(level, prefix + formatArgs(args))
    }
  }
  return {
    trace: (...a) => emit('trace', a),
    debug: (...a) => emit('debug', a),
    info: (...a) => emit('info', a),
    warn: (...a) => emit('warn', a),
    error: (...a) => emit('error', a),
  }
}

/** The untagged shared logger. */
export const logger = createLogger()

// eslint-disable-next-line no-control-regex
const ANSI = /\x1b\[[0-9;?]*[ -/]*[@-~]/g

export function stripAnsi(text: string): string {
  return text.replace(ANSI, '')
}
