#include "storage/search_index.hpp"

#include <sqlite3.h>

#include "storage/object_store.hpp"
#include "storage/records.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/json_depth.hpp"

namespace zv::storage {

namespace {

std::string joinLower(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += kSearchSeparator;
    joined += parts[i];
  }
  return toLowerText(joined);
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The text table. Each text ends in two separators, so every character of the real
// text starts a trigram: a needle of one or two characters then shows in the table's
// vocabulary as the start of a term. An older table without the end marks is rebuilt.
constexpr const char* kTextTable = "zv_search_text";
constexpr const char* kOldTextTable = "zv_search_messages";
const std::string kEndMarks(2, kSearchSeparator);

std::string quotedPhrase(const std::string& text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + "\"";
}

Json columnKey(const sql::Statement& st, int col) {
  switch (st.columnType(col)) {
    case SQLITE_INTEGER:
      return Json(st.getInt(col));
    case SQLITE_FLOAT:
      return Json(st.getDouble(col));
    case SQLITE_TEXT:
      return Json(st.getText(col));
    default:
      return Json(nullptr);
  }
}

}  // namespace

std::vector<std::string> chatSearchCandidates(const Json& chat) {
  std::vector<std::string> out;
  for (const char* field : {"short", "lastMsgPreview", "systemPrompt", "model", "provider"}) {
    auto it = chat.find(field);
    if (it != chat.end() && it->is_string() && !isBlank(it->get_ref<const std::string&>())) {
      out.push_back(it->get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> messageSearchCandidates(const Json& message) {
  std::vector<std::string> out;
  auto shortIt = message.find("short");
  if (shortIt != message.end() && shortIt->is_string() && !shortIt->get_ref<const std::string&>().empty()) {
    out.push_back(shortIt->get<std::string>());
  }
  auto content = message.find("content");
  std::string preview = contentPreview(content == message.end() ? Json() : *content);
  if (!preview.empty()) out.push_back(std::move(preview));
  auto think = message.find("thinkContent");
  if (think != message.end() && think->is_string() && !isBlank(think->get_ref<const std::string&>())) {
    out.push_back(think->get<std::string>());
  }
  return out;
}

std::string chatSearchText(const Json& chat) { return joinLower(chatSearchCandidates(chat)); }
std::string messageSearchText(const Json& message) { return joinLower(messageSearchCandidates(message)); }

MessageSearchIndex::MessageSearchIndex(ObjectStore& store) : store_(store) {}

void MessageSearchIndex::prepare() {
  if (prepared_) return;
  store_.check();
  auto& db = store_.db();
  if (!db.hasTable(kTextTable)) {
    sql::Transaction txn(db);
    if (db.hasTable(kOldTextTable)) db.exec(std::string("DROP TABLE ") + kOldTextTable);
    db.exec(std::string("CREATE VIRTUAL TABLE ") + kTextTable + " USING fts5(text, tokenize = 'trigram case_sensitive 1')");
    db.exec("CREATE TABLE IF NOT EXISTS zv_search_pending (rid INTEGER PRIMARY KEY)");
    db.exec("INSERT OR IGNORE INTO zv_search_pending (rid) SELECT rowid FROM zv_messages");
    txn.commit();
  }
  db.exec(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.zv_search_terms USING fts5vocab(main, ") + kTextTable +
          ", row)");
  mark_ = std::make_unique<sql::Statement>(db, "INSERT OR IGNORE INTO zv_search_pending (rid) VALUES (?)");
  store_.addRowHook("zv_messages", [this](sql::Database& db, std::int64_t rowid) {
    if (rowid < 0) {
      db.exec(std::string("DELETE FROM ") + kTextTable);
      db.exec("DELETE FROM zv_search_pending");
      return;
    }
    mark_->bind(1, rowid);
    mark_->runAndReset();
  });
  prepared_ = true;
}

MessageSearchIndex::~MessageSearchIndex() = default;

std::size_t MessageSearchIndex::pendingCount() {
  prepare();
  sql::Statement st(store_.db(), "SELECT count(*) FROM zv_search_pending");
  st.step();
  return static_cast<std::size_t>(st.getInt(0));
}

void MessageSearchIndex::refresh() {
  prepare();
  auto& db = store_.db();
  if (pendingCount() == 0) return;
  sql::Transaction txn(db);
  sql::Statement read(db,
                      "SELECT p.rid, m.data FROM zv_search_pending p LEFT JOIN zv_messages m ON m.rowid = p.rid");
  sql::Statement remove(db, std::string("DELETE FROM ") + kTextTable + " WHERE rowid = ?");
  sql::Statement insert(db, std::string("INSERT INTO ") + kTextTable + " (rowid, text) VALUES (?, ?)");
  while (read.step()) {
    std::int64_t rid = read.getInt(0);
    remove.bind(1, rid);
    remove.run();
    remove.reset();
    if (read.isNull(1)) continue;
    auto record = parseJson(read.getText(1), kMaxStoredJsonDepth);
    if (!record) continue;
    insert.bind(1, rid).bind(2, messageSearchText(*record) + kEndMarks);
    insert.run();
    insert.reset();
  }
  db.exec("DELETE FROM zv_search_pending");
  txn.commit();
}

// The terms of the text table that start with `needle`, or nullopt when they name so
// many messages that walking them all would cost more than a walk from the newest.
std::optional<std::vector<std::string>> MessageSearchIndex::termsStartingWith(const std::string& needle) {
  sql::Statement st(store_.db(), "SELECT term, doc FROM temp.zv_search_terms WHERE term >= ?");
  st.bind(1, needle);
  std::vector<std::string> terms;
  std::int64_t rows = 0;
  while (st.step()) {
    std::string term = st.getText(0);
    if (term.compare(0, needle.size(), needle) != 0) break;
    rows += st.getInt(1);
    if (rows > shortNeedleIndexedRows_) return std::nullopt;
    terms.push_back(std::move(term));
  }
  return terms;
}

void MessageSearchIndex::matchingMessages(const std::string& needle,
                                          const std::function<bool(const Json&)>& visit) {
  refresh();
  auto& db = store_.db();
  // The trigram index answers needles of three characters or more with the needle as one
  // phrase, and shorter ones through the terms they start. A short needle so common that
  // its terms name very many messages walks the messages newest first instead, and stops
  // early. Candidates are always confirmed with an exact substring test.
  std::string match;
  if (codePoints(needle) >= 3) {
    match = quotedPhrase(needle);
  } else if (auto terms = termsStartingWith(needle)) {
    if (terms->empty()) return;  // no message holds the needle
    for (const auto& term : *terms) match += (match.empty() ? "" : " OR ") + quotedPhrase(term);
  }
  std::string text;
  if (!match.empty()) {
    text = std::string("SELECT m.x_chatId FROM zv_messages m WHERE m.rowid IN (SELECT rowid FROM ") + kTextTable +
           " WHERE " + kTextTable + " MATCH ?1 AND instr(text, ?2) > 0) AND m.x_timestamp IS NOT NULL " +
           "ORDER BY m.x_timestamp DESC, m.pk DESC";
  } else {
    text = std::string("SELECT m.x_chatId FROM zv_messages m JOIN ") + kTextTable +
           " f ON f.rowid = m.rowid WHERE m.x_timestamp IS NOT NULL AND instr(f.text, ?2) > 0 "
           "ORDER BY m.x_timestamp DESC, m.pk DESC";
  }
  sql::Statement st(db, text);
  if (!match.empty()) st.bind(1, match);
  st.bind(2, needle);
  while (st.step()) {
    if (!visit(columnKey(st, 0))) break;
  }
}

}  // namespace zv::storage
