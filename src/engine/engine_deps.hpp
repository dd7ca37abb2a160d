#pragma once
// What the conversation engine's parts are built from: the stores, the settings and
// providers, the model clients and the tools. The application fills it once.
#include <functional>
#include <optional>
#include <string>

#include "engine/chat_run.hpp"
#include "engine/request_assembly.hpp"
#include "engine/title_summariser.hpp"
#include "providers/model_client.hpp"
#include "tools/tool_definition.hpp"
#include "util/json.hpp"

namespace zv {
class BusyMarks;
class Loop;
}  // namespace zv
namespace zv::storage {
class ChatRepository;
class MessageRepository;
class ChatDataAccess;
class MessageDataAccess;
class MessageVersions;
class Trash;
}  // namespace zv::storage
namespace zv::tools {
class ToolDatabase;
}

namespace zv::engine {

class MemoryStateStore;

using ResultCallback = std::function<void(Json)>;

// Opens one streamed model request for a run configuration.
using StreamFactory = std::function<StreamStarter(const providers::ModelClientConfig&)>;

// The chat's MCP tools as a tool set (absent: none). May answer later.
using McpToolsLookup =
    std::function<void(const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)>)>;

struct EngineDeps {
  Loop& loop;
  storage::ChatRepository& chats;
  storage::MessageRepository& messages;
  storage::ChatDataAccess& chatData;
  storage::MessageDataAccess& messageData;
  BusyMarks& busy;
  storage::MessageVersions& versions;
  storage::Trash& trash;
  std::function<Json()> settings{};       // the settings record, secrets revealed
  ProviderLookup providers{};           // provider snapshots with their chosen models
  StreamFactory streams{};
  GenerateFactory generate{};
  MemoryStateStore* memory = nullptr;
  tools::ToolDatabase* toolRegistry = nullptr;
  const tools::BuiltInTools* builtIns = nullptr;
  McpToolsLookup mcpTools{};
  ImageLookup images{};
};

}  // namespace zv::engine
