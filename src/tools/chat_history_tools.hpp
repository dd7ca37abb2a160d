#pragma once
// Three tools over the user's other conversations: search by keyword, list, and read
// one conversation's messages. They answer with JSON text whose keys are Chinese and
// never fail towards the run. The run's own conversation is always left out.
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool_definition.hpp"

namespace zv::storage {
class ChatRepository;
class MessageRepository;
}  // namespace zv::storage

namespace zv::tools {

// Adds "chatHistory_search", "chatHistory_getMessages" and "chatHistory_listChats".
void registerChatHistoryTools(BuiltInTools& tools, storage::ChatRepository& chats, storage::MessageRepository& messages);

ToolDefinition chatHistorySearchTool(storage::ChatRepository& chats, storage::MessageRepository& messages);
ToolDefinition chatHistoryGetMessagesTool(storage::ChatRepository& chats, storage::MessageRepository& messages);
ToolDefinition chatHistoryListChatsTool(storage::ChatRepository& chats);

// Helpers (lengths in UTF-16 units).
std::string truncateWithEllipsis(std::string_view text, std::size_t n);
std::string snippetAround(std::string_view text, std::string_view query, std::size_t n = 200);
// Local time as "2025/01/05 14:03".
std::string formatChatTime(std::int64_t ms);

}  // namespace zv::tools
