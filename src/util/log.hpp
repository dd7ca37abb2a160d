#pragma once
// The shared logger: five levels, optional "[Tag] " prefix, arguments joined by one
// space. Records go to every registered sink (file, standard output, the interface).
// Thread-safe: any thread may log; sinks are called under one lock, in order.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.hpp"

namespace zv::log {

enum class Level { trace = 1, debug = 2, info = 3, warn = 4, error = 5 };

std::string_view levelName(Level level);

struct Record {
  Level level;
  std::string message;
  std::int64_t timeMs;  // milliseconds since the Unix epoch
};

using Sink = std::function<void(const Record&)>;
using SinkId = std::uint64_t;

SinkId addSink(Sink sink);
void removeSink(SinkId id);

// Secrets registered here are replaced by "***" in every record before any sink sees it.
void addSecret(std::string secret);
void removeSecret(const std::string& secret);

void write(Level level, std::string message);

// Text form of one log argument: text as is, an exception as its message (C++ has no
// portable stack; the type name stands in for it), other values as JSON.
inline std::string toText(std::string_view v) { return std::string(v); }
inline std::string toText(const std::string& v) { return v; }
inline std::string toText(const char* v) { return v ? v : "null"; }
inline std::string toText(bool v) { return v ? "true" : "false"; }
std::string toText(const std::exception& e);
inline std::string toText(const Json& v) { return dumpJson(v); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string toText(T v) {
  return Json(v).dump();
}

template <class... Args>
std::string join(const Args&... args) {
  std::string out;
  ((out.empty() ? out += toText(args) : (out += ' ', out += toText(args))), ...);
  return out;
}

class Logger {
 public:
  explicit Logger(std::string tag = {}) : prefix_(tag.empty() ? "" : "[" + tag + "] ") {}

  template <class... A> void trace(const A&... a) const { emit(Level::trace, join(a...)); }
  template <class... A> void debug(const A&... a) const { emit(Level::debug, join(a...)); }
  template <class... A> void info(const A&... a) const { emit(Level::info, join(a...)); }
  template <class... A> void warn(const A&... a) const { emit(Level::warn, join(a...)); }
  template <class... A> void error(const A&... a) const { emit(Level::error, join(a...)); }

 private:
  void emit(Level level, std::string text) const { write(level, prefix_ + text); }
  std::string prefix_;
};

// Standard output sink ("HH:MM:SS.mmm LEVEL message", local time).
Sink stdoutSink();

// Appends to `path`, rotating to `path`.1 when the file would pass `maxBytes`.
Sink fileSink(std::string path, std::uint64_t maxBytes = 5000000);

// Local-time stamp used by the file and standard output sinks.
std::string formatLocalTime(std::int64_t timeMs);

}  // namespace zv::log
