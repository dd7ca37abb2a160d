#pragma once
// What a user does to the messages already shown: delete (undoable for a while), edit a
// question, show another version of a turn, undo a deletion. Each answers its result
// record at once; a chat with an active run refuses them ("chat.processing").
#include <string>

#include "util/json.hpp"

namespace zv::engine {

struct EngineDeps;

inline constexpr const char* kBusyText = "该会话正在处理消息，请稍后再试";

class MessageActions {
 public:
  explicit MessageActions(const EngineDeps& deps);

  // { success, undoToken } (no token when the message was already gone).
  Json deleteMessage(const std::string& chatId, const std::string& messageId);
  // The question's new content (text, or a list that keeps its images): { success, message }.
  Json editMessage(const std::string& chatId, const std::string& messageId, const Json& content);
  // Shows version `index` of a turn: { success, version }.
  Json showVersion(const std::string& chatId, const std::string& turn, int index);
  // Undoes a deletion while its window lasts: { success } or the failure "messages.undoExpired".
  Json undoDelete(const std::string& token);

 private:
  const EngineDeps& deps_;
};

}  // namespace zv::engine
