/*
 * Runs the two start-up migrations. The legacy migration reads JSON records from two old SQLite
 * files. It writes the new chats in one bulk put, then writes the messages one chat group per loop
 * turn, skipping ids already stored, and sets a key-value marker when done. The image migration
 * rewrites file records that still hold a blob so they point at a saved image file instead. State
 * for the stepwise legacy run lives in a shared State object and a self-referencing step function.
 * runAll chains the image run after the legacy result.
 */
#include "storage/migrations.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/json_depth.hpp"

namespace zv::storage {

namespace fs = std::filesystem;

namespace {
const log::Logger legacyLog("LegacyMigration");
const log::Logger imageLog("ImageMigration");

// Only a non-empty string or a number counts as a usable key. null, "", booleans, objects and
// arrays are skipped.
bool nonEmptyKey(const Json& v) {
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return v.is_number();
}
// Strings map to themselves and every other value to its JSON text, so keys can be compared as
// plain strings in the sets below.
std::string keyText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

Migrations::Migrations(ObjectStore& store, ChatRepository& chats, ImageStore& images, KvAccess& kv,
                       std::string dataDir, bool desktop)
    : store_(store), chats_(chats), images_(images), kv_(kv), dataDir_(std::move(dataDir)), desktop_(desktop) {}

std::vector<Json> Migrations::readLegacyTable(const std::string& path, const std::string& table) {
  std::vector<Json> out;
  std::error_code ec;
  // A missing path returns empty before any open, so the read-only open never meets an absent
  // file.
  if (!fs::is_regular_file(path, ec)) return out;
  try {
    sql::Database db(path, /*create=*/false, /*readOnly=*/true);
    if (!db.hasTable(table)) return out;
    int dataColumn = -1;
    int columns = 0;
    {
      sql::Statement info(db, "SELECT name FROM pragma_table_info(?)");
      info.bind(1, table);
      // Walks every column of the table, counting them and remembering the position of the one
      // named data.
      for (; info.step(); ++columns) {
        if (info.getText(0) == "data") dataColumn = columns;
      }
    }
    if (columns == 0) return out;
    // Without a data column, the last column is read, as the header describes.
    if (dataColumn < 0) dataColumn = columns - 1;
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    sql::Statement rows(db, "SELECT * FROM " + quoted + "\" ORDER BY rowid");
    while (rows.step()) {
      // Rows whose text does not parse, exceeds the depth limit, or is not a JSON object are
      // skipped rather than failing the read.
      auto record = parseJson(rows.getText(dataColumn), kMaxStoredJsonDepth);
      if (record && record->is_object()) out.push_back(std::move(*record));
    }
  } catch (const std::exception& e) {
    legacyLog.warn("Cannot read legacy table", table, "of", path, ":", e);
    // Any failure drops the rows read so far, so the caller gets either the whole table or
    // nothing.
    out.clear();
  }
  return out;
}

// The defaulted fields treat a null value as missing. The fields in the loop below are copied
// whenever present, null included. lastMsgTime is left out when missing or null.
Json Migrations::convertLegacyChat(const Json& l, std::int64_t now) {
  Json c = Json::object();
  auto has = [&](const char* f) { return l.contains(f) && !l[f].is_null(); };
  c["id"] = l["id"];
  c["short"] = has("short") ? l["short"] : Json("");
  c["time"] = has("time") ? l["time"] : Json(now);
  c["lastMsgPreview"] = has("lastMsgPreview") ? l["lastMsgPreview"] : Json("");
  if (has("lastMsgTime")) c["lastMsgTime"] = l["lastMsgTime"];
  c["messageCount"] = has("messageCount") ? l["messageCount"] : Json(0);
  c["updated"] = has("updated") ? l["updated"] : Json(now);
  for (const char* f : {"pinned", "systemPrompt", "historyMsgCount", "temperature", "maxTokens", "topP",
                        "frequencyPenalty", "memoryTable", "model", "provider", "reasoningStrength"}) {
    if (l.contains(f)) c[f] = l[f];
  }
  return c;
}

Json Migrations::convertLegacyMessage(const Json& l, std::int64_t now) {
  Json m = Json::object();
  auto has = [&](const char* f) { return l.contains(f) && !l[f].is_null(); };
  m["id"] = l["id"];
  m["chatId"] = l["chatId"];
  if (l.contains("content")) m["content"] = l["content"];
  // A missing or null short text is generated from the content, or from null when there is no
  // content.
  m["short"] = has("short") ? l["short"] : Json(generateShortText(l.value("content", Json())));
  for (const char* f : {"role", "model", "provider"}) {
    if (l.contains(f)) m[f] = l[f];
  }
  m["status"] = has("status") ? l["status"] : Json("completed");
  m["timestamp"] = has("timestamp") ? l["timestamp"] : Json(now);
  for (const char* f : {"thinkContent", "usage", "raw", "messages"}) {
    if (l.contains(f)) m[f] = l[f];
  }
  return m;
}

void Migrations::runLegacyMigration(std::function<void(Result<Json>)> done) {
  // The result reported whenever nothing is migrated.
  auto zero = Json{{"chatsMigrated", 0}, {"messagesMigrated", 0}};
  try {
    auto marker = kv_.get(kLegacyMarker);
    // Any non-empty marker value counts as done.
    if (marker && !marker->empty()) {
      legacyLog.debug("Legacy migration already completed, skipping");
      store_.loop().post([done, zero] { done(zero); });
      return;
    }
  } catch (const std::exception&) {
    // An unreadable marker only means the migration runs again; it adds nothing twice.
  }
  // A failed marker write is ignored. The next start reruns the migration, and the existing-id
  // checks keep it from adding records twice.
  auto setMarker = [this] {
    try {
      kv_.set(kLegacyMarker, "1");
    } catch (const std::exception&) {
    }
  };
  auto legacyChats = readLegacyTable((fs::path(dataDir_) / "ChatDatabase").string(), "chats");
  auto legacyMessages = readLegacyTable((fs::path(dataDir_) / "MessageDatabase").string(), "messages");
  // When neither legacy table yields a record, the marker is set at once, so later starts skip
  // reading the files.
  if (legacyChats.empty() && legacyMessages.empty()) {
    setMarker();
    legacyLog.info("No legacy data found to migrate");
    store_.loop().post([done, zero] { done(zero); });
    return;
  }

  struct State {
    std::int64_t chats = 0;
    std::int64_t messages = 0;
    std::vector<std::pair<std::string, std::vector<Json>>> groups;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>();
  std::int64_t now = nowMs();
  try {
    // The backup runs before the first write and only when there is legacy data.
    if (backup_) backup_("legacy-migration");
    auto chatTable = store_.table(tables::chats);
    std::set<std::string> existing;
    for (const auto& k : chatTable.primaryKeys()) existing.insert(keyText(k));
    std::vector<Json> converted;
    for (const auto& c : legacyChats) {
      Json id = c.value("id", Json());
      // Skips records with no usable id and chats already stored. It also skips a repeated id
      // within the legacy list, so the first occurrence wins.
      if (!nonEmptyKey(id) || existing.count(keyText(id))) continue;
      existing.insert(keyText(id));
      converted.push_back(convertLegacyChat(c, now));
    }
    state->chats = static_cast<std::int64_t>(converted.size());
    if (!converted.empty()) chatTable.putMany(std::move(converted));

    std::map<std::string, std::size_t> groupIndex;
    for (const auto& m : legacyMessages) {
      Json id = m.value("id", Json());
      Json chatId = m.value("chatId", Json());
      // A message needs a usable id and a non-empty string chatId. Anything else is dropped.
      if (!nonEmptyKey(id) || !chatId.is_string() || chatId.get_ref<const std::string&>().empty()) continue;
      // Groups keep the order in which each chatId first appears, and every message joins its
      // chat's group in list order.
      auto [it, inserted] = groupIndex.emplace(chatId.get<std::string>(), state->groups.size());
      if (inserted) state->groups.emplace_back(chatId.get<std::string>(), std::vector<Json>{});
      state->groups[it->second].second.push_back(m);
    }
  } catch (const std::exception& e) {
    legacyLog.error("Legacy migration failed:", e);
    // A failure here reports the error without setting the marker, so the whole migration runs
    // again at the next start.
    store_.loop().post([done, msg = std::string(e.what())] { done(Error{msg}); });
    return;
  }

  // Groups one after another: bulk put of the new messages, then the chat's statistics.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, state, step, done, setMarker, now] {
    if (state->next >= state->groups.size()) {
      setMarker();
      legacyLog.info("Legacy migration complete: " + std::to_string(state->chats) + " chats, " +
                     std::to_string(state->messages) + " messages");
      done(Json{{"chatsMigrated", state->chats}, {"messagesMigrated", state->messages}});
      *step = nullptr;  // break the self-reference
      return;
    }
    // The index moves on before the group is written, so each group is tried once per run.
    auto& [chatId, group] = state->groups[state->next++];
    try {
      auto table = store_.table(tables::messages);
      std::vector<Json> fresh;
      std::set<std::string> seen;
      for (const auto& m : group) {
        std::string id = keyText(m["id"]);
        // Skips ids already seen in this group and ids already stored. A rerun after a partial run
        // therefore adds only what is missing.
        if (seen.count(id) || table.get(m["id"])) continue;
        seen.insert(id);
        fresh.push_back(convertLegacyMessage(m, now));
      }
      state->messages += static_cast<std::int64_t>(fresh.size());
      if (!fresh.empty()) table.putMany(std::move(fresh));
    } catch (const std::exception& e) {
      legacyLog.error("Legacy migration failed:", e);
      // A failed group ends the run. Groups already written stay written, and the marker stays
      // unset.
      done(Error{e.what()});
      *step = nullptr;
      return;
    }
    (void)chats_.updateMessageStats(chatId, {});  // a failed refresh is ignored
    store_.loop().post([step] { (*step)(); });  // one group per turn keeps windows answering
  };
  store_.loop().post([step] { (*step)(); });
}

void Migrations::runImageMigration(std::function<void()> done) {
  auto finish = [this, done] {
    imageMigrationRan_ = true;
    store_.loop().post(done);
  };
  // A second call in the same process only posts done. The flag is set by finish, including after
  // failures.
  if (imageMigrationRan_) {
    store_.loop().post(done);
    return;
  }
  // Outside the desktop environment, the migration is marked as run without touching any record.
  if (!desktop_) {
    imageLog.info("不在桌面环境中，跳过图片迁移");
    finish();
    return;
  }
  try {
    imageLog.info("开始图片迁移...");
    auto files = store_.table(tables::files);
    // A record is pending when its blob is present and not null, and its filePath is missing or
    // null.
    auto pending = files.filter([](const Json& r) {
      auto blob = r.find("blob");
      auto path = r.find("filePath");
      return blob != r.end() && !blob->is_null() && (path == r.end() || path->is_null());
    });
    if (pending.empty()) {
      imageLog.info("没有需要迁移的图片");
      finish();
      return;
    }
    imageLog.info("发现 " + std::to_string(pending.size()) + " 张图片需要迁移");
    if (backup_) backup_("image-migration");
    int succeeded = 0;
    int failed = 0;
    for (const auto& record : pending) {
      auto id = record.find("id");
      auto blob = record.find("blob");
      // A record without an id, or whose blob is not binary, is skipped without counting as
      // succeeded or failed.
      if (id == record.end() || blob == record.end() || !blob->is_binary()) continue;
      try {
        const auto& b = blob->get_binary();
        std::string bytes(reinterpret_cast<const char*>(b.data()), b.size());
        std::string path = images_.files.saveImage(bytes, record.value("name", std::string()),
                                                   record.value("mimeType", std::string()));
        // absent() as a change removes the blob field, so the record no longer matches the pending
        // filter.
        files.update(*id, Json{{"filePath", path}, {"blob", absent()}});
        ++succeeded;
        imageLog.debug("成功迁移图片 ID: " + id->dump() + ", Path: " + path);
      } catch (const std::exception& e) {
        ++failed;
        imageLog.error("迁移图片 ID: " + id->dump() + " 失败:", e);
      }
    }
    imageLog.info("迁移完成: 成功 " + std::to_string(succeeded) + " 张，失败 " + std::to_string(failed) + " 张");
  } catch (const std::exception& e) {
    // Errors while listing records are only logged. finish still runs, so done is always posted.
    imageLog.error("迁移过程出错:", e);
  }
  finish();
}

void Migrations::runAll(std::function<void(Result<Json>)> done) {
  // The image migration runs whatever the legacy result, and that result is handed on unchanged.
  runLegacyMigration([this, done](Result<Json> legacy) {
    runImageMigration([done, legacy] { done(legacy); });
  });
}

}  // namespace zv::storage
