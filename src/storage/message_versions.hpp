#pragma once
// Versions of a turn. Regenerating an answer (or resending an edited question) keeps
// what was there as an earlier version of that turn instead of deleting it.
//
// The shown version lives in `zv_messages` like any message, so everything that reads
// the message table (live lists, search, statistics, the chat-history tools, exports,
// the next request's history) sees the shown version only. The others wait in
// `zv_messageVersions`, one record per version: { id, chatId, turn, index, messages }
// where `messages` are the stored records of the version, from its user message to the
// end of the conversation as it was when that version was left (later turns belong to
// the version they followed). The user message that starts a version carries
// `version`: { turn, index, count }; a message without it is a turn of one version, as
// all data written before versions existed reads.
//
// App thread only; every call is one transaction and throws StoreError on a store
// failure, VersionError when the turn or version asked for is not there.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::storage {

class ObjectStore;
class ChatRepository;

struct VersionTag {
  std::string turn;  // the id of the turn's first user message
  int index = 1;     // 1-based
  int count = 1;
  static std::optional<VersionTag> of(const Json& message);
  Json toJson() const;
};

class VersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageVersions {
 public:
  MessageVersions(ObjectStore& store, ChatRepository& chats) : store_(store), chats_(chats) {}

  // Hides the shown messages of the chat from `anchorId` on (the anchor's timestamp and
  // later) as the anchor's version of its turn, and adds `next` (a stored user message)
  // as the turn's newest version, shown. Yields `next` as stored (with its tag).
  Json replaceTail(const std::string& chatId, const std::string& anchorId, Json next);

  // Shows version `index` of `turn`: the shown messages from the turn's start on become a
  // hidden version again and the chosen one comes back with its own times and ids.
  // Yields the tag of the shown version.
  VersionTag show(const std::string& chatId, const std::string& turn, int index);

  // The hidden versions of a chat (records of zv_messageVersions).
  std::vector<Json> hiddenOf(const std::string& chatId);

 private:
  ObjectStore& store_;
  ChatRepository& chats_;
};

}  // namespace zv::storage
