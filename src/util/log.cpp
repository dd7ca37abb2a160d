#include "util/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace zv::log {

namespace {
struct State {
  std::mutex mutex;
  std::map<SinkId, Sink> sinks;
  std::vector<std::string> secrets;
  SinkId next = 1;
};
State& state() {
  static State s;
  return s;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void redact(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
}
}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string toText(const std::exception& e) {
  return std::string(e.what()) + "\n    at " + typeid(e).name();
}

SinkId addSink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  SinkId id = s.next++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void removeSink(SinkId id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.erase(id);
}

void addSecret(std::string secret) {
  // Very short values would blank out ordinary words; keys and tokens are long.
  if (secret.size() < 6) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.secrets.push_back(std::move(secret));
}

void removeSecret(const std::string& secret) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.secrets, secret);
}

void write(Level level, std::string message) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  redact(message, s.secrets);
  Record record{level, std::move(message), nowMs()};
  for (auto& [id, sink] : s.sinks) {
    try {
      sink(record);
    } catch (...) {
      // A failing sink must not take logging down for the others.
    }
  }
}

std::string formatLocalTime(std::int64_t timeMs) {
  std::time_t secs = static_cast<std::time_t>(timeMs / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(timeMs % 1000));
  return out;
}

namespace {
std::string formatLine(const Record& r) {
  std::string line = formatLocalTime(r.timeMs);
  line += ' ';
  line += levelName(r.level);
  line += ' ';
  line += r.message;
  line += '\n';
  return line;
}
}  // namespace

Sink stdoutSink() {
  return [](const Record& r) {
    std::string line = formatLine(r);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

Sink fileSink(std::string path, std::uint64_t maxBytes) {
  namespace fs = std::filesystem;
  auto out = std::make_shared<std::ofstream>(path, std::ios::app | std::ios::binary);
  auto size = std::make_shared<std::uint64_t>(0);
  std::error_code ec;
  if (auto s = fs::file_size(path, ec); !ec) *size = s;
  return [path, maxBytes, out, size](const Record& r) {
    std::string line = formatLine(r);
    if (*size > 0 && *size + line.size() > maxBytes) {
      out->close();
      std::error_code ec;
      fs::rename(path, path + ".1", ec);
      out->open(path, std::ios::trunc | std::ios::binary);
      *size = 0;
    }
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
    *size += line.size();
  };
}

}  // namespace zv::log
