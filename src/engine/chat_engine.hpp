#pragma once
// The conversation engine, split by job: the run coordinator (send, regenerate, Stop,
// busy marks), the message actions (delete, edit, versions, undo) and the title
// summariser. The engine owns the three, answers the model check and deletes a chat,
// which cancels what still works on it. Conversation records themselves are read and
// written through the data-access layer (storage::ChatDataAccess).
#include <string>

#include "engine/engine_deps.hpp"
#include "engine/message_actions.hpp"
#include "engine/run_coordinator.hpp"
#include "engine/title_summariser.hpp"
#include "util/json.hpp"

namespace zv::engine {

class ChatEngine {
 public:
  explicit ChatEngine(EngineDeps deps);
  ~ChatEngine();
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  RunCoordinator& runs() { return runs_; }
  MessageActions& actions() { return actions_; }
  TitleSummariser& titles() { return titles_; }
  storage::ChatDataAccess& chatData() { return deps_.chatData; }

  // A new chat on the current model (`currentModel`/`currentProvider`, else the
  // defaults); `knowledgeFolder`, chosen on the new-chat page, is bound to it.
  // { success, chat } or a failure record.
  Json createChat(std::string title, const std::string& knowledgeFolder = {});
  // Cancels the chat's runs and title requests, then moves it into the trash:
  // { success, deletedChatId, undoToken } (with `findNext`, the chat to show instead).
  Json deleteChat(const std::string& id, bool findNext);
  // The model check: { success, model, provider } or { success: false, error, reason,
  // model, provider } ("0" or "": no chat, the settings' model).
  Json currentModelConfig(const std::string& chatId);

 private:
  EngineDeps deps_;
  TitleSummariser titles_;
  RunCoordinator runs_;  // after titles_: a run's end asks for a title
  MessageActions actions_;
};

}  // namespace zv::engine
