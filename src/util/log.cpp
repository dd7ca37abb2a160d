/*
 * Keeps one process-wide set of sinks and secrets behind a single mutex and turns each written
 * message into a Record that every sink receives. write escapes control characters first, outside
 * the lock. Then, under the lock, it masks registered secrets and calls the sinks in ascending id
 * order, swallowing anything a sink throws. The sinks made by stdoutSink and fileSink share
 * formatLine, which puts the local-time stamp and the level name before the message. The file sink
 * keeps a running byte count and rotates to a single ".1" file.
 */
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

#include "util/private_files.hpp"

namespace zv::log {

namespace {
// Every field is guarded by mutex; next only grows, so an id freed by removeSink is not handed out
// again.
struct State {
  std::mutex mutex;
  std::map<SinkId, Sink> sinks;
  std::vector<std::string> secrets;
  SinkId next = 1;
};
// A function-local static, built on the first call; the language makes that first construction
// thread-safe.
State& state() {
  static State s;
  return s;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each occurrence is replaced in turn, and the next search starts at pos + 3, just past the
// inserted "***", so a secret containing "***" cannot keep matching its own replacement; e.g.
// secret "abcdef" turns "key=abcdef1" into "key=***1".
void redact(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position and never let the loop end; addSecret already
    // refuses short values, and this keeps the loop itself bounded.
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
}

constexpr std::string_view kStackLine = "\n    at ";

// `text` with line breaks and other control characters written as escapes ("\\n", "\\x1b"),
// so a value from outside (a model answer, a page's log.write) cannot start a forged record.
// An exception's own stack line ("\n    at Type") stays: it is indented, so it never reads
// as a record of its own.
std::string escapeControls(std::string_view text) {
  // Bytes from 0x80 up count as plain, so UTF-8 passes through; only C0 controls and DEL are not
  // plain.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f; };
  // Most texts have nothing to escape; only the Unicode line breaks need a closer look.
  bool clean = true;
  for (std::size_t i = 0; i < text.size() && clean; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // 0xc2 and 0xe2 are the lead bytes of NEL (C2 85) and of the line and paragraph separators (E2
    // 80 A8/A9), so any text holding them takes the slow path, even when they start some other
    // character.
    clean = (plain(c) || c == '\t') && c != 0xc2 && c != 0xe2;
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Keeps the break that toText puts before an exception's type name, e.g. "boom\n    at <type>"
    // keeps its real newline, while a lone "\n" becomes the two characters "\n".
    if (c == '\n' && text.substr(i, kStackLine.size()) == kStackLine) {
      out += '\n';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' || (plain(c) && c != 0xc2 && c != 0xe2)) {
      out += static_cast<char>(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";  // NEL
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == 0xc2 || c == 0xe2) {
      // A lead byte that starts none of those line breaks is an ordinary UTF-8 character; it is
      // copied, and its continuation bytes follow as plain bytes.
      out += static_cast<char>(c);
    } else {
      // Remaining controls and DEL, e.g. ESC becomes the four characters "\x1b"; buf fits those
      // and the terminator.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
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
  // Reached only for a value outside the enumerators, e.g. static_cast<Level>(9).
  return "INFO";
}

std::string toText(const std::exception& e) {
  // The message, then the same separator escapeControls leaves unescaped, then the
  // implementation-defined type name, so the type survives escaping as an indented second line.
  return std::string(e.what()) + std::string(kStackLine) + typeid(e).name();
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
  // The same value added twice is stored twice; removeSecret's std::erase drops every copy at
  // once.
  s.secrets.push_back(std::move(secret));
}

void removeSecret(const std::string& secret) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.secrets, secret);
}

void write(Level level, std::string message) {
  auto& s = state();
  // Escaping runs before the lock so a long message does not hold up other threads; redaction
  // needs the secret list and so runs under it.
  message = escapeControls(message);
  std::lock_guard lock(s.mutex);
  redact(message, s.secrets);
  Record record{level, std::move(message), nowMs()};
  // The sinks run while the non-recursive mutex is held, so a sink must not log, or add or remove
  // sinks or secrets, on this thread.
  for (auto& [id, sink] : s.sinks) {
    try {
      sink(record);
    } catch (...) {
      // A failing sink must not take logging down for the others.
    }
  }
}

std::string formatLocalTime(std::int64_t timeMs) {
  // e.g. 1234567 ms gives 1234 seconds for localtime_r and a remainder of 567 for the millisecond
  // part.
  std::time_t secs = static_cast<std::time_t>(timeMs / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[48];
  // %03d pads the remainder, so 5 ms prints as ".005"; out has room for the 19-character stamp
  // plus four more.
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(timeMs % 1000));
  return out;
}

namespace {
std::string formatLine(const Record& r) {
  std::string line = formatLocalTime(r.timeMs);
  line += ' ';
  line += levelName(r.level);
  line += ' ';
  // escapeControls already turned the message's breaks into escapes, so each record is one line
  // apart from its kept stack lines.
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
  // The file is made 0600 before the ofstream opens it, so the appended log stays private. The
  // stream and the size live in shared_ptrs so that every copy of the returned Sink shares them.
  files::makePrivateFile(path);
  auto out = std::make_shared<std::ofstream>(path, std::ios::app | std::ios::binary);
  auto size = std::make_shared<std::uint64_t>(0);
  std::error_code ec;
  // The count starts from what is already on disk, or at 0 when the size cannot be read.
  if (auto s = fs::file_size(path, ec); !ec) *size = s;
  return [path, maxBytes, out, size](const Record& r) {
    std::string line = formatLine(r);
    // Rotation needs at least one counted byte, so a line longer than maxBytes still goes into an
    // empty file instead of rotating on every record. e.g. with maxBytes 100, size 90 and a
    // 20-byte line, the file becomes path.1, replacing any older one, and the line starts a fresh
    // file.
    if (*size > 0 && *size + line.size() > maxBytes) {
      out->close();
      std::error_code renameError;  // a failed rotation keeps writing to the same file
      fs::rename(path, path + ".1", renameError);
      // Made private again before it is reopened with trunc, which empties whatever is at path.
      files::makePrivateFile(path);
      out->open(path, std::ios::trunc | std::ios::binary);
      *size = 0;
    }
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
    *size += line.size();
  };
}

}  // namespace zv::log
