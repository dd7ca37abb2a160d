/*
 * Serves three read-only operations over a knowledge folder: listing a directory, reading one text
 * file, and searching text files under a directory with a regular expression. Each resolves the
 * requested path with realpath, checks that it lies under the folder's real path, opens it with
 * O_NOFOLLOW and checks the descriptor's /proc path again, answering kOutsideKnowledgeBase when a
 * check fails. The search compiles a caseless PCRE2 expression with match, depth, heap and JIT
 * stack limits, then walks directories through descriptors with openat and fstatat without
 * following links, testing each line until the file count, time budget, a match limit or the stop
 * flag ends it. Results and failures all come back as answer text.
 */
#include "tools/knowledge_files.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "storage/text.hpp"
#include "tools/knowledge_paths.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace zv::tools {

namespace {

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Builds "what 'path': reason" from an errno value.
std::string osError(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " '" + std::string(path) + "': " + std::strerror(error);
}

// Closes a descriptor when it goes.
class Fd {
 public:
  // Owns at most one descriptor. A moved-from Fd holds -1, and reset closes the previous
  // descriptor before taking the new one.
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Resolves every link and "..". On nullopt, errno still holds the cause, which openInside reads
// straight after.
std::optional<std::string> realPath(std::string_view path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Requires a whole path component: with root "/a/b", "/a/b/c" is inside but "/a/bc" is not. A root
// of "/" contains everything.
bool under(const std::string& realRoot, const std::string& real) {
  if (realRoot == "/") return true;
  return real == realRoot || (real.size() > realRoot.size() && real.compare(0, realRoot.size(), realRoot) == 0 &&
                              real[realRoot.size()] == '/');
}

// Where an open descriptor really points; nullopt when the system does not say.
std::optional<std::string> descriptorPath(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// A path opened for reading after its real location was found inside the folder.
struct Opened {
  Fd fd;
  bool outside = false;
  std::string error;  // set when opening failed for another reason
};

// Returns exactly one of: an open descriptor, `outside`, or an error text. The real path is
// checked before opening and the opened descriptor again afterwards, so a path swapped between the
// two steps is still caught.
Opened openInside(std::string_view folder, std::string_view path, int extraFlags, std::string_view what) {
  Opened out;
  auto root = realPath(folder);
  if (!root) {
    out.error = osError(what, folder, errno);
    return out;
  }
  auto real = realPath(path);
  if (!real) {
    out.error = osError(what, path, errno);
    return out;
  }
  if (!under(*root, *real)) {
    out.outside = true;
    return out;
  }
  // The resolved path holds no link; one that appears there meanwhile is not followed.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extraFlags);
  if (fd < 0) {
    out.error = osError(what, path, errno);
    return out;
  }
  out.fd.reset(fd);
  if (auto opened = descriptorPath(fd); opened && !under(*root, *opened)) {
    out.fd.reset(-1);
    out.outside = true;
  }
  return out;
}

// Reads the whole descriptor (callers bound its size first).
bool readAll(int fd, std::string& out, std::uint64_t sizeHint) {
  out.clear();
  out.reserve(static_cast<std::size_t>(sizeHint));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grew past the limit while being read is cut there.
    if (out.size() > kMaxKnowledgeFileBytes) {
      out.resize(kMaxKnowledgeFileBytes);
      return true;
    }
  }
}

// Invalid UTF-8 sequences become U+FFFD, so the text can be counted and sent.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    char32_t cp = 0;
    if (ok) {
      // The lead's payload mask: 0x1F for two bytes, 0x0F for three, 0x07 for four.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len && ok; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not text.
      ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      appendUtf8(out, 0xFFFD);
      // Only one byte is skipped, so the byte after a bad lead is examined again as a possible
      // start.
      ++i;
    }
  }
  return out;
}

// ---- regular expressions ----

struct CodeFree {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct JitStackFree {
  void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

std::string pcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // The buffer size is given in code units, and a negative return falls back to the numeric code.
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// A compiled, case-insensitive expression with the JavaScript habits that PCRE2 can
// copy: "[]" and "[^]", an unset back-reference matching empty, "$" only at the end.
class Expression {
 public:
  // PCRE2_MATCH_INVALID_UTF lets file lines holding invalid UTF-8 be searched without a match
  // error. The match, depth and heap limits make runaway patterns stop with an error code that
  // `test` reports as Limit.
  static std::optional<Expression> compile(std::string_view pattern, const SearchLimits& limits, std::string& error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options = PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX |
                                  PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code,
                                    &offset, nullptr);
    if (!raw) {
      error = pcreMessage(code);
      return std::nullopt;
    }
    Expression e;
    e.code_.reset(raw);
    // JIT is optional; when it fails, `test` falls back to the interpreter with the same context
    // limits.
    e.jit_ = pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;
    e.data_.reset(pcre2_match_data_create_from_pattern(raw, nullptr));
    e.context_.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(e.context_.get(), limits.matchLimit);
    pcre2_set_depth_limit(e.context_.get(), limits.depthLimit);
    // 64 * 1024 KiB is a 64 MiB heap limit.
    pcre2_set_heap_limit(e.context_.get(), 64 * 1024);  // KiB
    if (e.jit_) {
      // The JIT stack starts at 32 KiB and may grow to 4 MiB.
      e.stack_.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
      pcre2_jit_stack_assign(e.context_.get(), nullptr, e.stack_.get());
    }
    return e;
  }

  enum class Outcome { Match, NoMatch, Limit };

  // Reuses one match data block, so an Expression serves one search at a time. Running out of any
  // limit or memory counts as Limit, which ends the search as a time-out.
  Outcome test(std::string_view line) {
    int rc = jit_ ? pcre2_jit_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                                    data_.get(), context_.get())
                  : pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                                data_.get(), context_.get());
    if (rc >= 0) return Outcome::Match;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY) {
      return Outcome::Limit;
    }
    return Outcome::NoMatch;
  }

 private:
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data_;
  std::unique_ptr<pcre2_match_context, MatchContextFree> context_;
  std::unique_ptr<pcre2_jit_stack, JitStackFree> stack_;
  bool jit_ = false;
};

// ---- the search walk ----

struct Match {
  std::string label;
  std::size_t line = 0;
  std::string text;
};

// Holds the state of one search: the deadline fixed at construction, the count of regular files
// met, the total match count and the first matches kept for the answer.
class Search {
 public:
  Search(Expression& expression, const SearchLimits& limits, const std::atomic<bool>* stop)
      : expression_(expression),
        limits_(limits),
        stop_(stop),
        deadline_(std::chrono::steady_clock::now() + clampSearchBudget(limits.budget)) {}

  // Set the first time it is tested after the budget has passed; stays set.
  bool timedOut() {
    if (!timedOut_ && std::chrono::steady_clock::now() >= deadline_) timedOut_ = true;
    return timedOut_;
  }
  bool abandoned() const { return stop_ && stop_->load(std::memory_order_relaxed); }
  // Checked before each directory and each entry, so a walk ends within one file of any limit.
  bool mustStop() { return filesExamined_ >= limits_.maxFiles || timedOut() || abandoned(); }

  // `dir` is an open directory inside the folder; `prefix` its label ("" for the root).
  void walk(Fd dir, const std::string& prefix, int depth) {
    // The root is depth 0, so entries up to maxDepth levels below it are listed.
    if (depth > limits_.maxDepth || mustStop()) return;
    int dirFd = dir.get();
    // fdopendir takes the descriptor only on success; on failure `dir` still closes it, which is
    // why release comes after the check.
    Dir listing(::fdopendir(dirFd));
    if (!listing) return;  // a folder that cannot be read is passed over
    dir.release();         // now owned by the listing
    while (dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (mustStop()) return;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a directory is neither a
      // directory nor a regular file and is skipped.
      if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string label = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        int child = ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The child opens relative to the parent's descriptor with O_NOFOLLOW, so it cannot be
        // redirected through a renamed path or a link.
        if (child >= 0) walk(Fd(child), label, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        examine(dirFd, entry->d_name, label);
        // Every regular file counts towards maxFiles, including ones skipped for their extension
        // or size.
        ++filesExamined_;
      }
      // Links and special files are passed over: the walk never leaves the folder.
    }
  }

  // A time-out takes precedence: matches already held are not shown once the search ran out of
  // budget or hit a match limit.
  std::string answer(std::string_view display, std::string_view pattern) {
    if (timedOut_) return "文件搜索失败：搜索超时：正则表达式过于复杂或匹配范围过大，请尝试简化搜索条件。";
    if (held_.empty()) return "在目录 " + quote(display) + " 中未找到匹配 " + quote(pattern) + " 的内容。";
    std::string out = "在目录 " + quote(display) + " 中搜索 " + quote(pattern) + " 的结果（找到 " +
                      std::to_string(total_) + " 个匹配）：\n\n";
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (i) out += '\n';
      out += held_[i].label + ":" + std::to_string(held_[i].line) + ": " + held_[i].text;
    }
    if (total_ > held_.size()) out += "\n\n...（还有 " + std::to_string(total_ - held_.size()) + " 个结果未显示）";
    return out;
  }

 private:
  void examine(int dirFd, const char* name, const std::string& label) {
    if (timedOut()) return;
    // The extension is checked before anything is opened, so other files cost no reads.
    if (!isTextFileExtension(fileExtension(name))) return;
    Fd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    // The opened file is checked again, since the entry may have been replaced after fstatat.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Files over the byte limit are skipped outright rather than searched in part.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxKnowledgeFileBytes) return;
    if (!readAll(fd.get(), text_, static_cast<std::uint64_t>(st.st_size))) return;
    std::string_view rest = text_;
    std::size_t number = 0;
    while (true) {
      // Line numbers start at 1. A file ending in a newline yields one final empty line, which is
      // tested too.
      ++number;
      if (timedOut() || abandoned()) return;
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      switch (expression_.test(line)) {
        case Expression::Outcome::Match:
          ++total_;
          // Every match is counted, but only the first maxMatches are kept, each repaired to valid
          // UTF-8 and trimmed.
          if (held_.size() < limits_.maxMatches) held_.push_back({label, number, storage::trimText(validUtf8(line))});
          break;
        case Expression::Outcome::Limit:
          // A limit error is reported through the time-out flag, so `answer` shows the time-out
          // message.
          timedOut_ = true;
          return;
        case Expression::Outcome::NoMatch:
          break;
      }
      if (end == std::string_view::npos) return;
      rest.remove_prefix(end + 1);
    }
  }

  Expression& expression_;
  const SearchLimits& limits_;
  const std::atomic<bool>* stop_;
  std::chrono::steady_clock::time_point deadline_;
  bool timedOut_ = false;
  std::size_t filesExamined_ = 0;
  std::size_t total_ = 0;
  std::vector<Match> held_;
  std::string text_;  // the file being examined, reused
};

const log::Logger toolsLog;

std::string orUnknown(const std::string& message) { return message.empty() ? std::string("未知错误") : message; }

}  // namespace

// Keeps the search budget between 1 and 15 seconds; 0 becomes 1000 ms and 60000 becomes 15000 ms.
std::chrono::milliseconds clampSearchBudget(std::chrono::milliseconds budget) {
  return std::clamp(budget, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000));
}

std::string listDirectory(std::string_view folder, std::string_view path, std::string_view display) {
  Opened dir = openInside(folder, path, O_DIRECTORY, "cannot read directory");
  if (dir.outside) return std::string(kOutsideKnowledgeBase);
  if (!dir.error.empty()) {
    toolsLog.error("[listDirectory] 错误:", dir.error);
    return "目录列表失败：" + orUnknown(dir.error);
  }
  int dirFd = dir.fd.get();
  Dir listing(::fdopendir(dirFd));
  if (!listing) {
    std::string error = osError("cannot read directory", path, errno);
    toolsLog.error("[listDirectory] 错误:", error);
    return "目录列表失败：" + error;
  }
  // The listing now owns the descriptor, so releasing it keeps it from being closed twice.
  dir.fd.release();
  std::vector<std::string> lines;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems report no type in the entry; fstatat without following links decides
    // instead, so a link to a directory shows as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Names are repaired to valid UTF-8 and listed in readdir order, without sorting.
    lines.push_back(std::string(isDir ? "📁" : "📄") + " " + validUtf8(name));
  }
  if (lines.empty()) return "目录 " + quote(display) + " 为空。";
  std::string out = "目录 " + quote(display) + " 的内容：\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string readFile(std::string_view folder, std::string_view path, std::string_view display) {
  auto fail = [](const std::string& error) {
    toolsLog.error("[readFile] 错误:", error);
    return "文件读取失败：" + orUnknown(error);
  };
  Opened file = openInside(folder, path, 0, "cannot read file");
  if (file.outside) return std::string(kOutsideKnowledgeBase);
  if (!file.error.empty()) return fail(file.error);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return fail(osError("cannot read file", path, errno));
  // A directory gets its own answer pointing to the listing tool, not a failure.
  if (S_ISDIR(st.st_mode)) return quote(display) + " 是一个目录，不是文件。请使用目录列表工具查看内容。";
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: '" + std::string(path) + "'");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxKnowledgeFileBytes) {
    return "文件 " + quote(display) + " 过大 (" + std::to_string(size) + " 字节)，超过 1MB 限制。";
  }
  std::string extension = fileExtension(path);
  // A file with no extension is read; one with an unlisted extension gets the list of supported
  // ones.
  if (!extension.empty() && !isTextFileExtension(extension)) {
    std::string list;
    for (const auto& e : textFileExtensions()) list += (list.empty() ? "" : ", ") + e;
    return "文件 " + quote(display) + " 的类型 " + quote(extension) + " 不支持文本读取。支持的类型包括: " + list;
  }
  std::string bytes;
  // The size check above bounds the read, and readAll cuts a file that grows meanwhile.
  if (!readAll(file.fd.get(), bytes, size)) return fail(osError("cannot read file", path, errno));
  std::string text = validUtf8(bytes);
  if (storage::isBlank(text)) return "文件 " + quote(display) + " 为空。";
  std::size_t length = storage::utf16Length(text);
  // Beyond kMaxReadCharacters UTF-16 units only that prefix is sent, together with the full
  // length.
  if (length > kMaxReadCharacters) {
    return "文件 " + quote(display) + " 内容（已截取前 " + std::to_string(kMaxReadCharacters) + " 字符）：\n\n" +
           storage::utf16Prefix(text, kMaxReadCharacters) + "\n\n...（内容已截断，完整文件大小：" +
           std::to_string(length) + " 字符）";
  }
  return "文件 " + quote(display) + " 内容：\n\n" + text;
}

std::string findString(std::string_view folder, std::string_view path, std::string_view pattern,
                       std::string_view display, const SearchLimits& limits, const std::atomic<bool>* stop) {
  std::string compileError;
  auto expression = Expression::compile(pattern, limits, compileError);
  if (!expression) return "文件搜索失败：搜索条件无效：" + compileError;
  // The search budget starts here, before the folder is resolved.
  Search search(*expression, limits, stop);
  Opened root = openInside(folder, path, O_DIRECTORY, "cannot read directory");
  if (root.outside) return std::string(kOutsideKnowledgeBase);
  // A root that cannot be read is passed over like any folder: nothing is found.
  if (root.fd) search.walk(std::move(root.fd), "", 0);
  // The raw path stands in for an empty display name.
  return search.answer(display.empty() ? path : display, pattern);
}

}  // namespace zv::tools
