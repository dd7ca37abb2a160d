/*
 * Carries out the user's actions on messages already shown: deleting, undoing a deletion, showing
 * another version of a turn and editing a question. It works through the trash, version, chat and
 * message stores held in the shared engine dependencies. Every action except undo first checks the
 * busy marks for the chat and, if the chat is busy, returns the processing failure without
 * touching storage. Each returns its result record at once, either success with its payload or a
 * Failure built from a store error or an exception's text.
 */
#include "engine/message_actions.hpp"

#include "engine/engine_deps.hpp"
#include "engine/message_model.hpp"
#include "storage/message_versions.hpp"
#include "storage/records.hpp"
#include "storage/repository.hpp"
#include "storage/text.hpp"
#include "storage/trash.hpp"
#include "util/busy_marks.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace zv::engine {

namespace {

const log::Logger& sendLog() {
  static const log::Logger logger("send");
  return logger;
}
const log::Logger& useChatLog() {
  static const log::Logger logger;
  return logger;
}

// Shared by the three actions that refuse a busy chat; the result carries the code
// "chat.processing" next to the fixed text.
Failure busyFailure() { return Failure(kBusyText, "chat.processing"); }

}  // namespace

MessageActions::MessageActions(const EngineDeps& deps) : deps_(deps) {}

Json MessageActions::deleteMessage(const std::string& chatId, const std::string& messageId) {
  if (deps_.busy.isBusy(chatId)) return busyFailure();
  try {
    auto token = deps_.trash.deleteMessage(chatId, messageId);
    // A message already gone (or of another chat) leaves nothing to undo.
    return token ? success({{"undoToken", *token}}) : success();
  } catch (const std::exception& e) {
    log::Logger("MessageStore").error("removeMessages 失败:", e);
    // An exception with an empty message falls back to a fixed failure text, so the result always
    // has some text.
    return Failure(*e.what() ? e.what() : "删除消息失败");
  }
}

Json MessageActions::undoDelete(const std::string& token) {
  try {
    if (deps_.trash.restore(token)) return success();
    return Failure("无法撤销删除", "messages.undoExpired");
  } catch (const std::exception& e) {
    useChatLog().error("[useChat] 撤销删除失败:", e);
    return Failure(e.what());
  }
}

Json MessageActions::showVersion(const std::string& chatId, const std::string& turn, int index) {
  if (deps_.busy.isBusy(chatId)) return busyFailure();
  Json version;
  try {
    version = deps_.versions.show(chatId, turn, index).toJson();
  } catch (const std::exception& e) {
    sendLog().error("切换版本失败:", e);
    return Failure(e.what());
  }
  // The first question may be another one now.
  auto chat = deps_.chats.getChatById(chatId);
  auto shown = deps_.messages.getChatMessages(chatId);
  // Re-reading the chat and its now-visible messages lets noteFirstQuestion record the chat's
  // first question. A failed or empty read skips this step, and the version switch still succeeds.
  if (chat && chat.value() && shown) noteFirstQuestion(deps_.chats, chatId, *chat.value(), shown.value());
  return success({{"version", std::move(version)}});
}

Json MessageActions::editMessage(const std::string& chatId, const std::string& messageId, const Json& content) {
  if (deps_.busy.isBusy(chatId)) return busyFailure();
  const std::string text = contentToText(content);
  if (storage::isBlank(text)) return Failure("消息内容不能为空");
  // Images stay in the message: a list that holds them is stored as given; anything
  // else as its text. The preview comes from the text.
  const bool withImages = !contentImages(content).empty();
  Json stored = withImages ? content : Json(text);
  std::string previewText = withImages ? contentTextOnly(content) : text;
  // A list of only images has no text items, so the preview falls back to the full text with its
  // image placeholders.
  if (storage::isBlank(previewText)) previewText = text;
  auto found = deps_.messages.getMessage(messageId);
  if (!found) {
    log::Logger("MessageStore").error("editMessage 失败:", found.message());
    return Failure(found.message().empty() ? "编辑消息失败" : found.message());
  }
  // A missing record and a message from another chat give the same failure, so an id from another
  // chat edits nothing.
  if (!found.value() || fieldText(*found.value(), "chatId") != chatId) return Failure("指定的消息不存在");
  auto updated = deps_.messages.updateMessage(messageId, Json{{"content", stored}, {"short", editedShortText(previewText)}});
  if (!updated) {
    log::Logger("MessageStore").error("editMessage 失败:", updated.message());
    return Failure(updated.message().empty() ? "编辑消息失败" : updated.message());
  }
  // The message is read back after the update, so the answer carries the stored record in
  // normalised form rather than the input that was sent.
  auto back = deps_.messages.getMessage(messageId);
  if (!back || !back.value()) return Failure("编辑消息失败");
  return success({{"message", storage::normaliseMessage(*back.value())}});
}

}  // namespace zv::engine
