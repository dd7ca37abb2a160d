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

// Each indexed text ends in two separators, so every character of the real text starts
// a trigram: a needle of one or two characters then shows in the table's vocabulary as
// the start of a term. An older message table without the end marks is rebuilt.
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

SearchIndex::SearchIndex(ObjectStore& store)
    : store_(store),
      chats_{"zv_chats", "zv_search_chat_text", "zv_search_pending_chats", "zv_search_chat_terms", chatSearchText, {}},
      messages_{"zv_messages", "zv_search_text", "zv_search_pending", "zv_search_terms", messageSearchText, {}} {}

SearchIndex::~SearchIndex() = default;

void SearchIndex::prepare() {
  if (prepared_) return;
  store_.check();
  prepareTable(chats_, nullptr);
  prepareTable(messages_, "zv_search_messages");
  prepared_ = true;
}

void SearchIndex::prepareTable(TextTable& table, const char* olderTable) {
  auto& db = store_.db();
  const std::string texts = table.texts;
  const std::string pending = table.pending;
  if (!db.hasTable(texts)) {
    sql::Transaction txn(db);
    if (olderTable && db.hasTable(olderTable)) db.exec(std::string("DROP TABLE ") + olderTable);
    db.exec("CREATE VIRTUAL TABLE " + texts + " USING fts5(text, tokenize = 'trigram case_sensitive 1')");
    db.exec("CREATE TABLE IF NOT EXISTS " + pending + " (rid INTEGER PRIMARY KEY)");
    db.exec("INSERT OR IGNORE INTO " + pending + " (rid) SELECT rowid FROM " + table.source);
    txn.commit();
  }
  db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + std::string(table.terms) + " USING fts5vocab(main, " + texts +
          ", row)");
  table.mark = std::make_unique<sql::Statement>(db, "INSERT OR IGNORE INTO " + pending + " (rid) VALUES (?)");
  store_.addRowHook(table.source, [&table, texts, pending](sql::Database& hookDb, std::int64_t rowid) {
    if (rowid < 0) {  // the whole source table was cleared
      hookDb.exec("DELETE FROM " + texts);
      hookDb.exec("DELETE FROM " + pending);
      return;
    }
    table.mark->bind(1, rowid);
    table.mark->runAndReset();
  });
}

std::size_t SearchIndex::pendingCount() {
  prepare();
  std::size_t n = 0;
  for (const TextTable* table : {&chats_, &messages_}) {
    sql::Statement st(store_.db(), std::string("SELECT count(*) FROM ") + table->pending);
    st.step();
    n += static_cast<std::size_t>(st.getInt(0));
  }
  return n;
}

void SearchIndex::refresh() {
  prepare();
  refreshTable(chats_);
  refreshTable(messages_);
}

void SearchIndex::refreshTable(TextTable& table) {
  auto& db = store_.db();
  const std::string texts = table.texts;
  const std::string pending = table.pending;
  {
    sql::Statement any(db, "SELECT 1 FROM " + pending + " LIMIT 1");
    if (!any.step()) return;
  }
  sql::Transaction txn(db);
  sql::Statement read(db, "SELECT p.rid, s.data FROM " + pending + " p LEFT JOIN " + table.source +
                              " s ON s.rowid = p.rid");
  sql::Statement remove(db, "DELETE FROM " + texts + " WHERE rowid = ?");
  sql::Statement insert(db, "INSERT INTO " + texts + " (rowid, text) VALUES (?, ?)");
  while (read.step()) {
    std::int64_t rid = read.getInt(0);
    remove.bind(1, rid);
    remove.runAndReset();
    if (read.isNull(1)) continue;  // deleted since it was marked
    auto record = parseJson(read.getText(1), kMaxStoredJsonDepth);
    if (!record) continue;
    insert.bind(1, rid).bind(2, table.text(*record) + kEndMarks);
    insert.runAndReset();
  }
  db.exec("DELETE FROM " + pending);
  txn.commit();
}

// The terms of a text table that start with `needle`, or nullopt when they name more
// than `maxRows` rows.
std::optional<std::vector<std::string>> SearchIndex::termsStartingWith(const TextTable& table,
                                                                       const std::string& needle,
                                                                       std::int64_t maxRows) {
  // Bounded on both sides: the vocabulary counts a term's rows as it reaches it, and the
  // first term past the needle may be one of the commonest.
  std::string past = needle;
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);  // never 0xFF in UTF-8
  sql::Statement st(store_.db(),
                    std::string("SELECT term, doc FROM temp.") + table.terms + " WHERE term >= ?1 AND term < ?2");
  st.bind(1, needle).bind(2, past);
  std::vector<std::string> terms;
  std::int64_t rows = 0;
  while (st.step()) {
    std::string term = st.getText(0);
    if (term.compare(0, needle.size(), needle) != 0) break;
    rows += st.getInt(1);
    if (rows > maxRows) return std::nullopt;
    terms.push_back(std::move(term));
  }
  return terms;
}

// The MATCH expression whose rows hold every text containing `needle`: the needle as one
// phrase when it has three characters or more, else the terms it starts. Empty when no
// row can match; nullopt when a short needle's terms name more than `maxRows` rows.
std::optional<std::string> SearchIndex::matchExpression(const TextTable& table, const std::string& needle,
                                                        std::int64_t maxRows) {
  if (codePoints(needle) >= 3) return quotedPhrase(needle);
  auto terms = termsStartingWith(table, needle, maxRows);
  if (!terms) return std::nullopt;
  std::string match;
  for (const auto& term : *terms) match += (match.empty() ? "" : " OR ") + quotedPhrase(term);
  return match;
}

std::vector<Json> SearchIndex::matchingChats(const std::string& needle, std::size_t limit) {
  refresh();
  auto& db = store_.db();
  std::vector<Json> out;
  auto collect = [&](sql::Statement& st) {
    while (st.step()) {
      if (auto chat = parseJson(st.getText(0), kMaxStoredJsonDepth)) out.push_back(std::move(*chat));
    }
  };
  // The index narrows the chats to the few that match; when many match, a walk in key
  // order reaches the first of them sooner than gathering them all would.
  if (auto match = matchExpression(chats_, needle, chatIndexedRows_)) {
    if (match->empty()) return out;
    const std::string texts = chats_.texts;
    sql::Statement found(db, "SELECT rowid FROM " + texts + " WHERE " + texts +
                                 " MATCH ?1 AND instr(text, ?2) > 0 LIMIT ?3");
    found.bind(1, *match).bind(2, needle).bind(3, chatIndexedRows_ + 1);
    Json rowids = Json::array();
    while (found.step()) rowids.push_back(found.getInt(0));
    if (static_cast<std::int64_t>(rowids.size()) <= chatIndexedRows_) {
      if (rowids.empty()) return out;
      sql::Statement st(db,
                        "SELECT data FROM zv_chats WHERE rowid IN (SELECT value FROM json_each(?1)) "
                        "ORDER BY pk LIMIT ?2");
      st.bind(1, rowids.dump()).bind(2, static_cast<std::int64_t>(limit));
      collect(st);
      return out;
    }
  }
  sql::Statement st(db, "SELECT data FROM zv_chats WHERE instr(search_text, ?) > 0 ORDER BY pk LIMIT ?");
  st.bind(1, needle).bind(2, static_cast<std::int64_t>(limit));
  collect(st);
  return out;
}

void SearchIndex::matchingMessages(const std::string& needle, const std::function<bool(const Json&)>& visit) {
  refresh();
  auto& db = store_.db();
  const std::string texts = messages_.texts;
  // A short needle so common that its terms name very many messages walks the messages
  // newest first instead, and stops early. Candidates are always confirmed with an exact
  // substring test.
  auto match = matchExpression(messages_, needle, shortNeedleIndexedRows_);
  if (match && match->empty()) return;  // no message holds the needle
  std::string text;
  if (match) {
    text = "SELECT m.x_chatId FROM zv_messages m WHERE m.rowid IN (SELECT rowid FROM " + texts + " WHERE " + texts +
           " MATCH ?1 AND instr(text, ?2) > 0) AND m.x_timestamp IS NOT NULL " +
           "ORDER BY m.x_timestamp DESC, m.pk DESC";
  } else {
    text = "SELECT m.x_chatId FROM zv_messages m JOIN " + texts +
           " f ON f.rowid = m.rowid WHERE m.x_timestamp IS NOT NULL AND instr(f.text, ?2) > 0 "
           "ORDER BY m.x_timestamp DESC, m.pk DESC";
  }
  sql::Statement st(db, text);
  if (match) st.bind(1, *match);
  st.bind(2, needle);
  while (st.step()) {
    if (!visit(columnKey(st, 0))) break;
  }
}

}  // namespace zv::storage
