#pragma once
// The three tools over a chat's knowledge folder ("knowledgeBase_list", "knowledgeBase_read",
// "knowledgeBase_search") and the binding of a folder to a new chat. The tools find the
// folder through the run's chat, refuse every path outside it, do their file work on the
// worker pool and answer on the app thread with the folder's real location masked.
#include <functional>
#include <optional>
#include <string>

#include "tools/knowledge_files.hpp"
#include "tools/tool_definition.hpp"

namespace zv {
class WorkerPool;
}
namespace zv::storage {
class ChatRepository;
}

namespace zv::tools {

// Adds the three tools. `chats` and `pool` must outlive them.
void registerKnowledgeBaseTools(BuiltInTools& tools, storage::ChatRepository& chats, WorkerPool& pool,
                                SearchLimits searchLimits = {});

ToolDefinition knowledgeBaseListTool(storage::ChatRepository& chats, WorkerPool& pool);
ToolDefinition knowledgeBaseReadTool(storage::ChatRepository& chats, WorkerPool& pool);
ToolDefinition knowledgeBaseSearchTool(storage::ChatRepository& chats, WorkerPool& pool, SearchLimits limits = {});

// The chat's folder; nothing for "", "0", a missing chat, an empty path or a failed read
// (logged).
std::optional<std::string> getCurrentChatKnowledgeBasePath(storage::ChatRepository& chats, const std::string& chatId);

// Moves a folder chosen on the new-chat page onto the chat just created (a checked
// folder; `updated` = now). An empty `pending` does nothing. Failures are logged and
// otherwise ignored.
void savePendingKnowledgeBasePath(storage::ChatRepository& chats, const std::string& chatId,
                                  const std::string& pending);

// Masks the folder as stored and, when it differs, its real location.
std::string maskKnowledgeBaseAnswer(const std::string& text, const std::string& folder);

}  // namespace zv::tools
