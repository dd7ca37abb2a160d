#pragma once
// What an import file holds, read into typed records: the program's own chat-history
// and provider exports, and a ChatGPT data export (conversations.json, or the zip that
// holds it). Pure functions of the file: no store is touched, so they run off the app
// thread. Everything in a file is untrusted: texts stay data, times are checked, and a
// file that is malformed, cut short or too large gives a problem and no records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_record.hpp"
#include "storage/message_record.hpp"

namespace zv::app {

enum class ImportFormat { history, providers, chatgpt };
std::string_view formatName(ImportFormat format);  // "history", "providers", "chatgpt"

struct ImportedMessage {
  storage::MessageRole role = storage::MessageRole::User;  // user or assistant
  std::string text;  // Markdown, shown with the rules of model output
  std::int64_t timestamp = 0;  // ms; strictly increasing within a chat
};

struct ImportedChat {
  std::string source;  // "zentrova:<id>" or "chatgpt:<id>": what a second import of it is known by
  std::string originalId;  // the chat's id in an own export ("" for other sources)
  std::string title;
  std::int64_t time = 0;  // ms
  std::vector<ImportedMessage> messages;
};

struct ImportSet {
  ImportFormat format = ImportFormat::history;
  std::vector<ImportedChat> chats;
  std::vector<providers::ProviderRecord> providers;
  std::size_t imagesLeftOut = 0;    // image parts: their bytes are not in the file
  std::size_t messagesLeftOut = 0;  // tool messages and messages without text
  std::size_t chatsLeftOut = 0;     // conversations with nothing to show
};

// A reason for refusing a file; `code` names the interface's text ("dataImport.error.<code>").
struct ImportProblem {
  std::string code;  // unreadable, tooLarge, malformed, unknownFormat, noConversations, brokenZip, unsupportedZip
  std::string detail;
};

struct ImportLimits {
  std::uint64_t maxFileBytes = 2ull << 30;   // the file as chosen or uploaded
  std::uint64_t maxJsonBytes = 256ull << 20;  // the JSON text, also inside a zip
};

struct ParsedImport {
  std::optional<ImportSet> set;
  std::optional<ImportProblem> problem;
};

// Reads the file at `path`: a zip (its conversations.json) or JSON text.
ParsedImport parseImportFile(const std::string& path, const ImportLimits& limits);
// Reads JSON text of one of the three formats.
ParsedImport parseImportText(std::string_view text);

}  // namespace zv::app
