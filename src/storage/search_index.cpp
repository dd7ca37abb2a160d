#include "storage/search_index.hpp"

#include <unordered_set>

#include "storage/object_store.hpp"
#include "storage/record_codec.hpp"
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

// The distinct trigrams of `text`, as the text table's tokenizer cuts them: every run of
// three characters.
std::unordered_set<std::string> trigramsOf(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  std::unordered_set<std::string> out;
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) out.insert(text.substr(starts[i], starts[i + 3] - starts[i]));
  return out;
}

// A needle of one or two characters starting more terms than this matches so widely that
// the index would gain nothing over a walk.
constexpr std::size_t kMaxShortNeedleTerms = 256;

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
      chats_{"zv_chats", "zv_search_chat_text", "zv_search_pending_chats", "zv_search_chat_terms", chatSearchText},
      messages_{"zv_messages", "zv_search_text", "zv_search_pending", "zv_search_terms", messageSearchText} {}

SearchIndex::~SearchIndex() = default;

void SearchIndex::prepare() {
  if (prepared_) return;
  store_.check();
  prepareTable(chats_, nullptr);
  prepareTable(messages_, "zv_search_messages");
  prepared_ = true;
}

void SearchIndex::prepareTable(const TextTable& table, const char* olderTable) {
  auto& db = store_.db();
  const std::string texts = table.texts;
  const std::string pending = table.pending;
  const std::string terms = table.terms;
  // A table without its term list (from an older build) is indexed again from the start.
  if (!db.hasTable(texts) || !db.hasTable(terms)) {
    sql::Transaction txn(db);
    if (olderTable && db.hasTable(olderTable)) db.exec(std::string("DROP TABLE ") + olderTable);
    db.exec("DROP TABLE IF EXISTS " + texts);
    db.exec("CREATE VIRTUAL TABLE " + texts + " USING fts5(text, tokenize = 'trigram case_sensitive 1')");
    db.exec("CREATE TABLE IF NOT EXISTS " + terms + " (term TEXT PRIMARY KEY) WITHOUT ROWID");
    db.exec("CREATE TABLE IF NOT EXISTS " + pending + " (rid INTEGER PRIMARY KEY)");
    db.exec("INSERT OR IGNORE INTO " + pending + " (rid) SELECT rowid FROM " + table.source);
    txn.commit();
  }
  // The hook owns what it uses: the store may still write (a repository flushing at
  // shutdown) after this index is gone, and such a write must still be marked.
  auto mark = std::make_shared<sql::Statement>(db, "INSERT OR IGNORE INTO " + pending + " (rid) VALUES (?)");
  store_.addRowHook(table.source, [mark, texts, pending](sql::Database& hookDb, std::int64_t rowid) {
    if (rowid < 0) {  // the whole source table was cleared
      hookDb.exec("DELETE FROM " + texts);
      hookDb.exec("DELETE FROM " + pending);
      return;
    }
    mark->bind(1, rowid);
    mark->runAndReset();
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

void SearchIndex::refreshTable(const TextTable& table) {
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
  sql::Statement addTerm(db, "INSERT OR IGNORE INTO " + std::string(table.terms) + " (term) VALUES (?)");
  std::unordered_set<std::string> added;  // terms written in this pass
  while (read.step()) {
    std::int64_t rid = read.getInt(0);
    remove.bind(1, rid);
    remove.runAndReset();
    if (read.isNull(1)) continue;  // deleted since it was marked
    auto record = parseJson(read.getText(1), kMaxStoredJsonDepth);
    if (!record) continue;
    std::string text = table.text(*record) + kEndMarks;
    for (auto& term : trigramsOf(text)) {
      if (added.count(term)) continue;
      addTerm.bind(1, term);
      addTerm.runAndReset();
      added.insert(std::move(term));
    }
    insert.bind(1, rid).bind(2, text);
    insert.runAndReset();
  }
  db.exec("DELETE FROM " + pending);
  txn.commit();
}

// The MATCH expression whose rows hold every text containing `needle`: the needle as one
// phrase when it has three characters or more, else the terms it starts (from the term
// list: the full-text table's own vocabulary is slow to walk by range). Empty when no row
// can match; nullopt when a short needle starts too many terms to be worth it.
std::optional<std::string> SearchIndex::matchExpression(const TextTable& table, const std::string& needle) {
  if (codePoints(needle) >= 3) return quotedPhrase(needle);
  std::string past = needle;
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);  // never 0xFF in UTF-8
  sql::Statement st(store_.db(),
                    std::string("SELECT term FROM ") + table.terms + " WHERE term >= ?1 AND term < ?2 LIMIT ?3");
  st.bind(1, needle).bind(2, past).bind(3, static_cast<std::int64_t>(kMaxShortNeedleTerms + 1));
  std::string match;
  std::size_t count = 0;
  while (st.step()) {
    if (++count > kMaxShortNeedleTerms) return std::nullopt;
    match += (match.empty() ? "" : " OR ") + quotedPhrase(st.getText(0));
  }
  return match;
}

// How many rows of the text table `match` finds, counting no further than `cap`.
std::int64_t SearchIndex::countUpTo(const TextTable& table, const std::string& match, std::int64_t cap) {
  const std::string texts = table.texts;
  sql::Statement st(store_.db(),
                    "SELECT count(*) FROM (SELECT 1 FROM " + texts + " WHERE " + texts + " MATCH ?1 LIMIT ?2)");
  st.bind(1, match).bind(2, cap);
  st.step();
  return st.getInt(0);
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
  if (auto match = matchExpression(chats_, needle)) {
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
  auto match = matchExpression(messages_, needle);
  if (match && match->empty()) return;  // no message holds the needle
  if (match && codePoints(needle) < 3 && countUpTo(messages_, *match, shortNeedleIndexedRows_ + 1) > shortNeedleIndexedRows_) {
    match.reset();
  }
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
    if (!visit(readKey(st, 0))) break;
  }
}

}  // namespace zv::storage
