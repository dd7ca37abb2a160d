#pragma once
// The built-in "fetchWeb" tool: reads one web page through a page-reading service and
// answers its text, shaped and cut to a limit. It never fails towards the run: every
// failure becomes its answer text.
#include <functional>
#include <optional>
#include <string>

#include "tools/tool_definition.hpp"

namespace zv {
class HttpClient;
}

namespace zv::tools {

inline constexpr int kFetchWebDefaultCharacters = 4500;
inline constexpr int kFetchWebMinCharacters = 500;
inline constexpr int kFetchWebMaxCharacters = 8000;
inline constexpr int kFetchWebTimeoutMs = 20000;

struct NormalisedUrl {
  std::optional<std::string> url;  // the canonical address
  std::string error;               // why not
};
// Trims, puts "https://" in front of an address without http/https, parses it and gives
// its canonical text; only http and https are accepted.
NormalisedUrl normaliseFetchUrl(const std::string& input);

// The address percent-encoded the way encodeURI does (reserved characters stay).
std::string encodeUri(const std::string& text);

// Whitespace runs ending in a line feed become one line feed; trimmed; cut to `limit`
// UTF-16 units with the truncation note.
std::string shapePageText(const std::string& text, int limit);

// The tool definition; `readerUrl` gives the reading service's address at call time.
ToolDefinition fetchWebTool(HttpClient& http, std::function<std::string()> readerUrl);
void registerFetchWebTool(BuiltInTools& builtIns, HttpClient& http, std::function<std::string()> readerUrl);

}  // namespace zv::tools
