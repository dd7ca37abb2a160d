#pragma once
// Search support for the chat search: lower-cased candidate texts of chats and of
// messages, each kept in a trigram full-text table of its own.
//
// The text tables are brought up to date lazily: a write only marks its row as pending
// (a no-op while the row stays marked, so streaming an answer costs one lookup per
// chunk), and refresh() re-indexes the marked rows before a search. Candidates from a
// trigram table are always confirmed with an exact substring test on the same
// lower-cased text, so results equal a plain scan. A needle of one or two characters is
// looked up through the trigrams it starts (every text ends in two separators, so each
// of its characters starts one).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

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

class SearchIndex {
 public:
  explicit SearchIndex(ObjectStore& store);
  ~SearchIndex();

  // Creates the tables when missing (marking every existing row for indexing, so a
  // database from an older build is indexed on its first search) and hooks writes.
  // Call once the store is open; later calls do nothing.
  void prepare();

  // Re-indexes every marked chat and message.
  void refresh();
  std::size_t pendingCount();

  // The first `limit` chats, in primary-key order, whose search text contains `needle`
  // (already lower case, without separators).
  std::vector<Json> matchingChats(const std::string& needle, std::size_t limit);

  // Chat ids of messages whose search text contains `needle` (already lower case),
  // newest message first (timestamp, then id, descending), messages without a valid
  // timestamp left out. `visit` returns false to stop.
  void matchingMessages(const std::string& needle, const std::function<bool(const Json& chatId)>& visit);

  // A needle of one or two characters goes through the message index when the trigrams
  // it starts are found in no more than this many messages (or too many trigrams); more, and it matches so often
  // that a walk from the newest message stops soon. (Tests lower it to walk both ways.)
  void setShortNeedleIndexedRows(std::int64_t rows) { shortNeedleIndexedRows_ = rows; }
  // The chat index answers when no more than this many chats match; more, and a walk in
  // key order finds the first ones sooner. (Tests lower it to walk both ways.)
  void setChatIndexedRows(std::int64_t rows) { chatIndexedRows_ = rows; }

 private:
  // One source table and its text table.
  struct TextTable {
    const char* source;   // zv_chats, zv_messages
    const char* texts;    // the full-text table, rowid = the source's rowid
    const char* pending;  // rowids written since they were last indexed
    const char* terms;    // every term the text table was given (terms of rows since deleted stay)
    std::string (*text)(const Json& record);
  };

  void prepareTable(const TextTable& table, const char* olderTable);
  void refreshTable(const TextTable& table);
  std::optional<std::string> matchExpression(const TextTable& table, const std::string& needle);
  std::int64_t countUpTo(const TextTable& table, const std::string& match, std::int64_t cap);

  ObjectStore& store_;
  TextTable chats_;
  TextTable messages_;
  bool prepared_ = false;
  std::int64_t shortNeedleIndexedRows_ = 20000;
  std::int64_t chatIndexedRows_ = 2000;
};

}  // namespace zv::storage
