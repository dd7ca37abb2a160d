#pragma once
// Path rules of the knowledge folder, free of file access: cleaning a relative path the
// model sends, joining it to the folder, the names the model is shown instead of real
// locations, and which files count as text.
#include <string>
#include <string_view>
#include <vector>

namespace zv::tools {

// What the model sees instead of the folder's real location.
inline constexpr std::string_view kKnowledgeBaseLabel = "知识库";
inline constexpr std::string_view kKnowledgeBaseRootLabel = "知识库根目录";

// Every backslash turned into a slash, then trailing slashes removed.
std::string slashForm(std::string_view path);

// Splits at runs of "/" and "\", trims each segment, drops empty and "." segments, lets
// ".." remove the last segment taken (never more), joins with "/". Never climbs above "".
std::string normalizeRelativePath(std::string_view relative);

// The folder's slash form, plus "/" and the cleaned relative path when it is not empty.
std::string joinKnowledgeBasePath(std::string_view folder, std::string_view relative);

// True when the target's slash form is the folder's or lies below it. Spelling only: the
// real-path check of what is opened lives with the file access.
bool isInsideKnowledgeBase(std::string_view folder, std::string_view target);

// "知识库/<cleaned path>", or "知识库根目录" for the folder itself.
std::string knowledgeBaseDisplayPath(std::string_view relative);

// Replaces every occurrence of the folder (followed by "/", "\" or the end of the text),
// written with slashes and then with backslashes, by "知识库".
std::string maskKnowledgeBasePath(std::string_view text, std::string_view folder);

// The 35 extensions read as text, in their fixed order.
const std::vector<std::string>& textFileExtensions();

// The name's part from its last dot, lower-cased, when that dot is not its first
// character; "" otherwise (".env", "README").
std::string fileExtension(std::string_view name);

bool isTextFileExtension(std::string_view extension);

}  // namespace zv::tools
