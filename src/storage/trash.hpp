#pragma once
// Deletion that can be undone. A deleted message or chat leaves the live tables at once
// (every list, the search and the statistics forget it) and waits in `zv_trash` for
// kUndoWindow; Undo puts back exactly what was taken (ids, times, order, images, the
// chat's statistics and hidden versions). After the window, or when the program closes
// normally, the deletion becomes final. A process that dies inside the window never
// finished the deletion: restoreLeftovers() at the next start puts the records back, so
// a crash loses nothing the user did not confirm.
//
// App thread only. Every call is one transaction and throws StoreError on store failure.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/loop.hpp"

namespace zv::storage {

class ObjectStore;
class ChatRepository;

class Trash {
 public:
  static constexpr std::chrono::milliseconds kUndoWindow{10000};

  Trash(ObjectStore& store, ChatRepository& chats);
  ~Trash();  // closing the program makes the waiting deletions final
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Takes the message out of its chat (a turn's question with the turn's hidden versions).
  // Yields the undo token, nullopt when the message
  // is not stored (a message of another chat counts as not stored).
  std::optional<std::string> deleteMessage(const std::string& chatId, const std::string& messageId);
  // Takes the chat, its messages and its hidden versions. Yields the undo token.
  std::string deleteChat(const std::string& chatId);
  // Puts back what the token took. False when it is unknown (the window has passed) or
  // the message's chat is gone meanwhile (undo the chat's deletion first).
  bool restore(const std::string& token);
  // Makes every waiting deletion final now.
  void purgeAll();
  // At start-up, before anything reads: brings back what an interrupted run left here.
  std::size_t restoreLeftovers();

  // For tests: how long a deletion stays undoable.
  void setWindow(std::chrono::milliseconds window) { window_ = window; }

 private:
  std::string keep(Json record);
  void purge(const std::string& token);

  ObjectStore& store_;
  ChatRepository& chats_;
  std::chrono::milliseconds window_ = kUndoWindow;
  std::map<std::string, Loop::TimerId> timers_;
};

}  // namespace zv::storage
