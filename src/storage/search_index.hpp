#pragma once
// Search support for the chat search: lower-cased candidate texts of chats (a
// derived column of `zv_chats`) and of messages (a trigram full-text table).
//
// The message text table is brought up to date lazily: a message write only marks
// its row in `zv_search_pending` (a no-op while the row stays marked, so streaming an
// answer costs one lookup per chunk), and refresh() re-indexes the marked rows before
// a search. Candidates from the trigram table are always confirmed with an exact
// substring test on the same lower-cased text, so results equal a plain scan. A needle
// of one or two characters is looked up through the trigrams it starts (every text ends
// in two separators, so each of its characters starts one).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::sql {
class Statement;
}

namespace zv::storage {

class ObjectStore;

// Separator between candidate texts inside one search text.
inline constexpr char kSearchSeparator = '\x01';

// Candidate texts, as the search defines them.
std::vector<std::string> chatSearchCandidates(const Json& chat);
std::vector<std::string> messageSearchCandidates(const Json& message);
// Lower-cased candidates joined by kSearchSeparator.
std::string chatSearchText(const Json& chat);
std::string messageSearchText(const Json& message);

class MessageSearchIndex {
 public:
  explicit MessageSearchIndex(ObjectStore& store);
  ~MessageSearchIndex();

  // Creates the tables when missing (marking every message for indexing) and hooks
  // message writes. Call once the store is open; later calls do nothing.
  void prepare();

  // Re-indexes every marked message.
  void refresh();
  std::size_t pendingCount();

  // Chat ids of messages whose search text contains `needle` (already lower case),
  // newest message first (timestamp, then id, descending), messages without a valid
  // timestamp left out. `visit` returns false to stop.
  void matchingMessages(const std::string& needle, const std::function<bool(const Json& chatId)>& visit);

  // A needle of one or two characters goes through the index when the trigrams it starts
  // are found in no more than this many messages; more, and it matches so often that a
  // walk from the newest message stops soon. (Tests lower it to walk both ways.)
  void setShortNeedleIndexedRows(std::int64_t rows) { shortNeedleIndexedRows_ = rows; }

 private:
  std::optional<std::vector<std::string>> termsStartingWith(const std::string& needle);

  ObjectStore& store_;
  std::unique_ptr<sql::Statement> mark_;
  bool prepared_ = false;
  std::int64_t shortNeedleIndexedRows_ = 20000;
};

}  // namespace zv::storage
