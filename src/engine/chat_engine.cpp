/*
 * Builds and runs ChatEngine from EngineDeps: the title summariser gets a subset of the
 * dependencies, the run coordinator and message actions take the whole set. createChat picks the
 * model from the settings, deleteChat stops all work on a chat before trashing it, and
 * currentModelConfig turns checkModelSelection into a success or failure record.
 */
#include "engine/chat_engine.hpp"

#include "storage/data_access.hpp"
#include "storage/repository.hpp"
#include "storage/schema.hpp"
#include "tools/knowledge_tools.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace zv::engine {

namespace {

// One logger, built on first use as a function-local static.
const log::Logger& useChatLog() {
  static const log::Logger logger;
  return logger;
}

}  // namespace

// Members are built in declaration order (deps_, titles_, runs_, actions_), so the others read
// deps_ only after it has been moved in.
ChatEngine::ChatEngine(EngineDeps deps)
    : deps_(std::move(deps)),
      titles_(TitleDeps{deps_.loop, deps_.chatData, deps_.messageData, deps_.settings, deps_.providers, deps_.generate}),
      runs_(deps_, titles_),
      actions_(deps_) {}

ChatEngine::~ChatEngine() = default;

Json ChatEngine::createChat(std::string title, const std::string& knowledgeFolder) {
  const Json settings = deps_.settings();
  // An empty setting falls back to the default model or provider.
  const std::string model = fieldText(settings, "currentModel");
  const std::string provider = fieldText(settings, "currentProvider");
  Json result = deps_.chatData.createChat(std::move(title), std::nullopt, model.empty() ? kDefaultModel : model,
                                          provider.empty() ? kDefaultProvider : provider);
  if (!succeeded(result)) {
    useChatLog().error("[useChat] 创建聊天异常:", fieldText(result, "error"));
    return result;
  }
  // The folder is saved under the id of the chat just created.
  tools::savePendingKnowledgeBasePath(deps_.chats, fieldText(result["chat"], "id"), knowledgeFolder);
  return result;
}

Json ChatEngine::deleteChat(const std::string& id, bool findNext) {
  // A run still writing into a deleted chat would leave orphan messages behind.
  runs_.stop(id);
  // Title requests are cancelled too; trashing comes last so nothing writes into the chat
  // afterwards.
  titles_.cancel(id);
  return findNext ? deps_.chatData.trashChatAndFindNext(id) : deps_.chatData.trashChat(id);
}

Json ChatEngine::currentModelConfig(const std::string& chatId) {
  std::optional<Json> chat;
  // An empty id or kNoChatId means no chat: only the settings' model is checked.
  if (!chatId.empty() && chatId != storage::kNoChatId) {
    auto found = deps_.chats.getChatById(chatId);
    // A failed lookup gives its message or a fallback, while a lookup that succeeds but finds
    // nothing gives a separate not-found failure.
    if (!found) return Failure(found.message().empty() ? "会话配置无效" : found.message());
    if (!found.value()) return Failure("会话不存在");
    chat = std::move(*found.value());
  }
  try {
    auto selection = checkModelSelection(chat ? &*chat : nullptr, deps_.settings(), deps_.providers);
    // The failure carries the reason and model, and the provider's display name when there is one,
    // else its id.
    if (!selection.success)
      return Failure(selection.error, {},
                     Json{{"reason", selection.reason},
                          {"model", selection.model},
                          {"provider", selection.providerName.empty() ? selection.provider : selection.providerName}});
    return success({{"model", selection.model}, {"provider", selection.provider}});
  } catch (const std::exception& e) {
    useChatLog().error("[useChat] 获取当前模型配置失败:", e);
    return Failure(e.what());
  }
}

}  // namespace zv::engine
