#pragma once
// Text streaming into a message, stored as it arrives without rewriting the message.
//
// An answer grows by a few characters many times a second. Rewriting the whole message
// for each piece would make an answer's cost grow with the square of its length, so a
// piece is stored as a row of its own beside the message (table `zv_stream_appends`:
// message key, field, byte offset, text), and the message itself is rewritten only now
// and then: when the text beside it has grown as long as the text in it (so all the
// rewrites of an answer together cost at most about twice its length), when its status
// changes, and when any other write of the message comes (that write takes the text along).
// Windows see the whole current message at every piece.
//
// Nothing acknowledged is lost in a crash: at the next start the rows left beside a
// message are folded into it. A row whose offset the stored text has already passed was
// taken along by a later rewrite and is dropped.
//
// App thread only; calls throw StoreError.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/object_store.hpp"

namespace zv::storage {

inline constexpr const char* kStreamAppendsTable = "zv_stream_appends";
// Below this much text beside a message it is not rewritten (unless its status changes).
inline constexpr std::size_t kStreamFoldFloor = 1024;

struct StreamedPiece {
  std::string content;       // appended to `content`
  std::string thinkContent;  // appended to `thinkContent`
  std::string status;        // the message's status after the piece
};

class StreamAppends {
 public:
  explicit StreamAppends(ObjectStore& store);
  ~StreamAppends();
  StreamAppends(const StreamAppends&) = delete;
  StreamAppends& operator=(const StreamAppends&) = delete;

  // Creates the table when missing and folds what a crash left beside messages.
  // Synchronous, for start-up. Yields how many messages got text back; `refresh` runs
  // after each of their rewrites.
  std::size_t recover(const Table::AfterUpdate& refresh = nullptr);

  // Stores `piece` for message `id`. False when the message is not stored. `refresh`
  // runs after each rewrite of the message, inside its transaction.
  bool append(const std::string& id, const StreamedPiece& piece, const Table::AfterUpdate& refresh);

  // For another write of message `id`, inside its transaction and before it: the text
  // that is only beside the message joins `changes` (unless they set that field) and
  // its rows go.
  void takeAlong(const std::string& id, Json& changes);
  // The message is being deleted (inside its transaction): its rows go too.
  void forget(const std::string& id);
  bool streaming(const std::string& id) const { return live_.count(id) > 0; }

 private:
  struct Live {
    std::shared_ptr<Json> record;  // the message as windows see it, text beside it included
    std::size_t storedBytes = 0;   // of content and reasoning in the stored message
    std::size_t besideBytes = 0;   // in rows beside it
    // Windows last saw the message as stored, not `record`: the next piece is announced
    // whole rather than as the text it adds.
    bool fresh = true;
  };

  void ensureTable();
  // The message with the rows beside it applied; nullopt when it is not stored.
  std::optional<Live> load(const std::string& id);
  void deleteRows(const std::string& id);

  ObjectStore& store_;
  bool tableReady_ = false;
  std::unique_ptr<sql::Statement> insert_;
  bool writing_ = false;  // our own rewrite is going on
  std::map<std::string, Live> live_;
  ObjectStore::ListenerId listener_ = 0;
};

}  // namespace zv::storage
