/*
 * Pure string rules for the knowledge folder, with no file access anywhere. normalizeRelativePath
 * is the single cleaner: joinKnowledgeBasePath and knowledgeBaseDisplayPath both build on its
 * output. slashForm gives every comparison one separator style, so isInsideKnowledgeBase and
 * maskKnowledgeBasePath compare like with like whichever style the folder was stored in. The
 * extension helpers are independent of the path helpers.
 */
#include "tools/knowledge_paths.hpp"

#include <algorithm>

#include "storage/text.hpp"

namespace zv::tools {

std::string slashForm(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Looping while i <= size also handles the final segment and empty input; doubled separators give
// empty segments, which are dropped. Example: " a /./b\..\c" gives "a", ".", "b", "..", "c", which
// yields "a/c", and "../x" yields "x".
std::string normalizeRelativePath(std::string_view relative) {
  std::vector<std::string> taken;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = relative.size();
    std::string segment = storage::trimText(relative.substr(i, end - i));
    if (segment == "..") {
      if (!taken.empty()) taken.pop_back();
    } else if (!segment.empty() && segment != ".") {
      taken.push_back(std::move(segment));
    }
    i = end + 1;
  }
  std::string out;
  for (const auto& s : taken) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// The relative part is cleaned first, so it has no "..", no leading separator and cannot step out
// of the folder by spelling. Example: "C:\kb\" with "docs/../a.md" gives "C:/kb/a.md".
std::string joinKnowledgeBasePath(std::string_view folder, std::string_view relative) {
  std::string out = slashForm(folder);
  std::string cleaned = normalizeRelativePath(relative);
  if (!cleaned.empty()) out += "/" + cleaned;
  return out;
}

bool isInsideKnowledgeBase(std::string_view folder, std::string_view target) {
  std::string base = slashForm(folder);
  std::string t = slashForm(target);
  // The separator test after the prefix keeps "/kb2" from counting as inside "/kb".
  return t == base || (t.size() > base.size() && t.compare(0, base.size(), base) == 0 && t[base.size()] == '/');
}

std::string knowledgeBaseDisplayPath(std::string_view relative) {
  std::string cleaned = normalizeRelativePath(relative);
  if (cleaned.empty()) return std::string(kKnowledgeBaseRootLabel);
  return std::string(kKnowledgeBaseLabel) + "/" + cleaned;
}

namespace {

// Only occurrences followed by a separator or the text's end are replaced. Others are copied
// unchanged, so "/kb" inside "/kbx" stays. Scanning resumes after each occurrence, so matches
// never overlap.
std::string replaceFolder(std::string_view text, const std::string& needle) {
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    std::size_t after = at + needle.size();
    bool boundary = after == text.size() || text[after] == '/' || text[after] == '\\';
    out.append(text.substr(from, at - from));
    if (boundary) {
      out += kKnowledgeBaseLabel;
    } else {
      out += needle;
    }
    from = after;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// The slash spelling is replaced first. The backslash spelling is a second pass, run only when the
// folder contains a slash. Example: folder "C:\kb" and text "C:\kb\a.md" become
// kKnowledgeBaseLabel followed by "\a.md" in the second pass.
std::string maskKnowledgeBasePath(std::string_view text, std::string_view folder) {
  if (text.empty()) return {};
  std::string slashed = slashForm(folder);
  std::string out = replaceFolder(text, slashed);
  std::string backslashed = slashed;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  if (backslashed != slashed) out = replaceFolder(out, backslashed);
  return out;
}

const std::vector<std::string>& textFileExtensions() {
  // Function-local static: built once on first use and returned by reference.
  static const std::vector<std::string> list = {
      ".txt", ".md",   ".json", ".js",  ".ts",  ".jsx",  ".tsx", ".vue",  ".html", ".css",       ".less", ".scss",
      ".py",  ".java", ".cpp",  ".c",   ".h",   ".hpp",  ".go",  ".rs",   ".rb",   ".php",       ".sql",  ".xml",
      ".yaml", ".yml", ".ini",  ".cfg", ".conf", ".log", ".gitignore", ".env", ".sh", ".bat", ".ps1"};
  return list;
}

// The directory part is cut first, so a dot in a folder name is ignored. Example: "docs/Guide.MD"
// gives ".md", and "a.tar.gz" gives ".gz".
std::string fileExtension(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot));
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool isTextFileExtension(std::string_view extension) {
  const auto& list = textFileExtensions();
  // Exact, case-sensitive linear search, so pass the lower-cased result of fileExtension.
  return std::find(list.begin(), list.end(), extension) != list.end();
}

}  // namespace zv::tools
