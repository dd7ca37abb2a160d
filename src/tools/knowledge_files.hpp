#pragma once
// File work inside a knowledge folder: list a directory, read a text file, search file
// contents. Each call blocks (run it off the app thread), answers with the text the
// model reads, and never throws. Nothing is ever written.
//
// Containment is by real path: the folder and every path handed in are resolved
// (symbolic links included) and must lie inside the folder's real location, and what was
// actually opened is checked again by its descriptor. The search walks by descriptor
// and never follows a link, so no file outside the folder is read, whatever the folder
// holds or how it changes meanwhile.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::tools {

inline constexpr std::uint64_t kMaxKnowledgeFileBytes = 1048576;
inline constexpr std::size_t kMaxReadCharacters = 50000;
inline constexpr std::string_view kOutsideKnowledgeBase = "访问被拒绝：目标超出知识库范围。";

struct SearchLimits {
  std::size_t maxFiles = 100;
  int maxDepth = 3;
  std::size_t maxMatches = 50;
  std::chrono::milliseconds budget{5000};  // clamped to 1000..15000 ms
  // Limits of one regular-expression test (one line); hitting one ends the search as a
  // time-out, so one pathological expression cannot run past the budget.
  std::uint32_t matchLimit = 2'000'000;
  std::uint32_t depthLimit = 100'000;
};

// `folder` is the knowledge folder; `path` an absolute path meant to lie inside it;
// `display` the name the answer shows for `path`.
std::string listDirectory(std::string_view folder, std::string_view path, std::string_view display);
std::string readFile(std::string_view folder, std::string_view path, std::string_view display);
// Searches `path` (a folder inside `folder`). `stop` (may be null) abandons the walk; the
// answer is then meaningless.
std::string findString(std::string_view folder, std::string_view path, std::string_view pattern,
                       std::string_view display, const SearchLimits& limits = {},
                       const std::atomic<bool>* stop = nullptr);

// The search time budget after clamping.
std::chrono::milliseconds clampSearchBudget(std::chrono::milliseconds budget);

}  // namespace zv::tools
