#pragma once
// The conversation engine: sending (a user message, an empty answer and a streaming
// run in the background), Stop, the message actions (delete, edit, regenerate) with
// their busy checks, the conversation operations, the model-selection check and the
// title summaries. Every operation answers with a result record (`success`, `error`,
// named fields) through its callback, later on the app thread, exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct EngineDeps {
  Loop& loop;
  storage::ChatRepository& chats;
  storage::MessageRepository& messages;
  storage::ChatDataAccess& chatData;
  storage::MessageDataAccess& messageData;
  BusyMarks& busy;
  storage::MessageVersions& versions;
  storage::Trash& trash;
  std::function<Json()> settings;       // the settings record, secrets revealed
  ProviderLookup providers;             // provider snapshots with their chosen models
  StreamFactory streams;
  GenerateFactory generate;
  MemoryStateStore* memory = nullptr;
  tools::ToolDatabase* toolRegistry = nullptr;
  const tools::BuiltInTools* builtIns = nullptr;
  // The chat's MCP tools as a tool set (absent: none). May answer later.
  std::function<void(const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)>)> mcpTools;
  ImageLookup images;
};

class ChatEngine {
 public:
  explicit ChatEngine(EngineDeps deps);
  ~ChatEngine();
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  // { success, userMessage, assistantMessage } once the run has started, or { success: false, error }.
  void sendMessage(const std::string& chatId, Json prompt, std::optional<ProviderOverride> override,
                   std::optional<SummaryConfig> summary, ResultCallback done);
  // Stops every run of the chat. Yields { success, stopped: number of runs }.
  Json stop(const std::string& chatId);
  // At start-up, before any run: answers a killed process left in an active status end
  // as a Stop would have ended them (kept text "completed", nothing yet "error").
  // Yields how many messages were settled.
  void settleInterruptedAnswers(std::function<void(std::size_t)> done);
  bool isBusy(const std::string& chatId) const;
  std::size_t activeRuns() const { return runs_.size(); }

  // Deletion can be undone for a while: { success, undoToken }.
  void deleteMessage(const std::string& chatId, const std::string& messageId, ResultCallback done);
  void editMessage(const std::string& chatId, const std::string& messageId, const Json& content, ResultCallback done);
  // Asks again from the message's question (the message itself when it is one). What the
  // turn showed from there on stays as an earlier version of the turn; `content`, when
  // given, is the edited question of the new version.
  void resendMessage(const std::string& chatId, const std::string& messageId, std::optional<ProviderOverride> override,
                     std::optional<SummaryConfig> summary, ResultCallback done, std::optional<Json> content = std::nullopt);
  // Shows version `index` of a turn: { success, version } or { success: false, error }.
  void showVersion(const std::string& chatId, const std::string& turn, int index, ResultCallback done);
  // Undoes a deletion while its window lasts: { success } or { success: false, error, errorKey }.
  void undoDelete(const std::string& token, ResultCallback done);

  // `pendingKnowledgeBasePath`: a folder chosen on the new-chat page, bound to the new chat.
  void createChat(std::string title, ResultCallback done, std::string pendingKnowledgeBasePath = {});
  void deleteChat(const std::string& id, ResultCallback done);
  void updateChat(const std::string& id, const Json& changes, ResultCallback done);
  void chatExists(const std::string& id, ResultCallback done);
  void getChatInfo(const std::string& id, ResultCallback done);
  void findNextActiveChat(const std::string& id, ResultCallback done);
  void deleteChatAndFindNext(const std::string& id, ResultCallback done);
  void exportChatHistory(ResultCallback done);

  void getCurrentModelConfig(const std::string& chatId, ResultCallback done);

  // The summary itself: { success, title? , skipped? , reason? } or { success: false, error }.
  void summarizeConversation(const std::string& chatId, std::optional<SummaryConfig> config, ResultCallback done);

  // Called whenever the set of busy chats changes (tests, diagnostics).
  std::size_t runCount(const std::string& chatId) const;

 private:
  struct RunState;
  void holdBusy(const std::string& chatId);
  void releaseBusy(const std::string& chatId);
  void send(std::shared_ptr<RunState> state, ResultCallback done);
  void startRun(std::shared_ptr<RunState> state, ResultCallback done);
  // Keeps the start of the chat's first question for its title while it has none.
  void noteFirstQuestion(const std::string& chatId, const Json& chat, const std::vector<Json>& shown);
  void selectTools(const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)> done);
  void post(ResultCallback done, Json result);

  EngineDeps deps_;
  TitleSummariser titles_;
  std::map<std::string, int> busyHolds_;
  // The last timestamp given to a new message per chat: a send never sorts before the
  // messages of an earlier send, even within one millisecond.
  std::map<std::string, std::int64_t> lastStamp_;
  std::map<ChatRun*, std::shared_ptr<ChatRun>> runs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zv::engine
