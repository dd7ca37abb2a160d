/*
 * Keeps the enabled state of the built-in tools as records in the object store's tools table.
 * Every public read or write first runs ensureDefaults, which adds any missing default record and
 * folds older record ids into the current ones, so callers see the full current set. ChangeScope
 * counts how deeply public operations are nested and calls the change listener once, when the
 * outermost one ends, if any step set changed_.
 */
#include "tools/tool_registry.hpp"

#include <stdexcept>

#include "storage/object_store.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"

namespace zv::tools {

namespace {

struct Default {
  const char* id;
  const char* name;
  const char* description;
};

// The built-in tools and their stored defaults, in the order defaultToolRecords creates them; the
// knowledge-base migration takes the names and descriptions of new records from here.
const Default kDefaults[] = {
    {"searchWeb", "Web Search", "使用 Tavily 实时检索网页信息并返回带引用的摘要"},
    {"fetchWeb", "Fetch Web Content", "抓取网页正文内容并返回纯文本摘要"},
    {"knowledgeBase_list", "Knowledge Base · List", "列出绑定知识库中的文件和目录"},
    {"knowledgeBase_read", "Knowledge Base · Read", "读取绑定知识库中文本文件的内容"},
    {"knowledgeBase_search", "Knowledge Base · Search", "在绑定的知识库中搜索特定文本"},
    {"chatHistory_search", "Chat History · Search", "按关键词搜索历史会话和消息内容"},
    {"chatHistory_getMessages", "Chat History · Get Messages", "获取指定会话的完整消息历史"},
    {"chatHistory_listChats", "Chat History · List Chats", "列出所有历史会话"},
};

// Older dotted ids paired with the underscore ids that replace them.
const std::pair<const char*, const char*> kDottedIds[] = {
    {"knowledgeBase.list", "knowledgeBase_list"},
    {"knowledgeBase.read", "knowledgeBase_read"},
    {"knowledgeBase.search", "knowledgeBase_search"},
    {"chatHistory.search", "chatHistory_search"},
    {"chatHistory.getMessages", "chatHistory_getMessages"},
    {"chatHistory.listChats", "chatHistory_listChats"},
};

const Default* findDefault(const std::string& id) {
  for (const auto& d : kDefaults)
    if (id == d.id) return &d;
  return nullptr;
}

bool enabledOf(const Json& record) {
  auto it = record.find("enabled");
  // Only a boolean true counts; a missing, null or non-boolean enabled field reads as disabled.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Reports the changes of the outermost public operation once, when it ends.
class ToolDatabase::ChangeScope {
 public:
  explicit ChangeScope(ToolDatabase& db) : db_(db) { ++db_.depth_; }
  ~ChangeScope() {
    // Nested scopes only decrement; the outermost clears changed_ before notifying, and since it
    // also runs while an exception unwinds, a change made before a failure is still reported.
    if (--db_.depth_ != 0 || !db_.changed_) return;
    db_.changed_ = false;
    if (!db_.onChange_) return;
    try {
      db_.onChange_();
    } catch (...) {  // a listener failure must not undo or hide the operation's own outcome
    }
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  ToolDatabase& db_;
};

Json ToolRecord::toJson() const {
  return Json{{"id", id}, {"name", name}, {"description", description}, {"enabled", enabled}, {"updatedAt", updatedAt}};
}

ToolRecord ToolRecord::fromJson(const Json& v) {
  ToolRecord r;
  // Missing or wrongly typed fields keep their defaults, so a non-object yields an empty, disabled
  // record.
  if (!v.is_object()) return r;
  if (auto it = v.find("id"); it != v.end() && it->is_string()) r.id = it->get<std::string>();
  if (auto it = v.find("name"); it != v.end() && it->is_string()) r.name = it->get<std::string>();
  if (auto it = v.find("description"); it != v.end() && it->is_string()) r.description = it->get<std::string>();
  r.enabled = enabledOf(v);
  if (auto it = v.find("updatedAt"); it != v.end() && it->is_number()) r.updatedAt = it->get<std::int64_t>();
  return r;
}

std::vector<ToolRecord> defaultToolRecords(std::int64_t now) {
  std::vector<ToolRecord> out;
  for (const auto& d : kDefaults) out.push_back({d.id, d.name, d.description, false, now});
  return out;
}

const std::vector<std::string>& knowledgeBaseToolIds() {
  static const std::vector<std::string> ids = {"knowledgeBase_list", "knowledgeBase_read", "knowledgeBase_search"};
  return ids;
}

const std::vector<std::string>& chatHistoryToolIds() {
  static const std::vector<std::string> ids = {"chatHistory_search", "chatHistory_getMessages",
                                               "chatHistory_listChats"};
  return ids;
}

ToolDatabase::ToolDatabase(storage::ObjectStore& store, std::function<std::int64_t()> now)
    : store_(store), now_(now ? std::move(now) : std::function<std::int64_t()>(storage::nowMs)) {}

void ToolDatabase::ensureDefaults() {
  ChangeScope scope(*this);
  auto table = store_.table(storage::tables::tools);
  for (const auto& record : defaultToolRecords(now_())) {
    try {
      // A constraint error means the record already exists and is left as stored; other store
      // errors propagate, and changed_ is set only for records actually added.
      table.add(record.toJson());
      changed_ = true;
    } catch (const storage::StoreError& e) {
      if (!e.isConstraint()) throw;
    }
  }
  migrateLegacyKnowledgeBase();
  migrateDottedIds();
}

void ToolDatabase::migrateLegacyKnowledgeBase() {
  auto table = store_.table(storage::tables::tools);
  auto legacy = table.get("knowledgeBase");
  if (!legacy) return;
  const bool legacyOn = enabledOf(*legacy);
  const std::int64_t stamp = now_();
  // One transaction expands the single legacy record into the three knowledge-base records and
  // removes it: missing ones are created with the legacy enabled state, existing ones are only
  // switched on, never off.
  store_.transaction([&] {
    for (const auto& id : knowledgeBaseToolIds()) {
      auto current = table.get(id);
      if (!current) {
        const Default* d = findDefault(id);
        table.add(ToolRecord{id, d->name, d->description, legacyOn, stamp}.toJson());
      } else if (legacyOn && !enabledOf(*current)) {
        table.update(id, Json{{"enabled", true}, {"updatedAt", stamp}});
      }
    }
    table.remove("knowledgeBase");
  });
  changed_ = true;
}

void ToolDatabase::migrateDottedIds() {
  auto table = store_.table(storage::tables::tools);
  for (const auto& [legacyId, currentId] : kDottedIds) {
    auto legacy = table.get(legacyId);
    if (!legacy) continue;
    store_.transaction([&] {
      auto current = table.get(currentId);
      // Only an enabled legacy record turns its replacement on; when the replacement does not
      // exist, the legacy record is still removed and nothing carries over.
      if (current && enabledOf(*legacy) && !enabledOf(*current))
        table.update(currentId, Json{{"enabled", true}, {"updatedAt", now_()}});
      table.remove(legacyId);
    });
    changed_ = true;
  }
}

std::vector<ToolRecord> ToolDatabase::getAllTools() {
  ChangeScope scope(*this);
  // ensureDefaults shares this scope, so records it adds fire the listener once, when the read
  // ends.
  ensureDefaults();
  std::vector<ToolRecord> out;
  for (const auto& r : store_.table(storage::tables::tools).all()) out.push_back(ToolRecord::fromJson(r));
  return out;
}

std::optional<ToolRecord> ToolDatabase::getToolById(const std::string& id) {
  ChangeScope scope(*this);
  ensureDefaults();
  auto r = store_.table(storage::tables::tools).get(id);
  if (!r) return std::nullopt;
  return ToolRecord::fromJson(*r);
}

std::vector<ToolRecord> ToolDatabase::getEnabledTools() {
  std::vector<ToolRecord> out;
  for (auto& r : getAllTools())
    if (r.enabled) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> ToolDatabase::getEnabledToolIds() {
  std::vector<std::string> out;
  for (auto& r : getEnabledTools()) out.push_back(r.id);
  return out;
}

void ToolDatabase::disableAllTools() {
  ChangeScope scope(*this);
  ensureDefaults();
  auto table = store_.table(storage::tables::tools);
  const std::int64_t stamp = now_();
  bool any = false;
  // All enabled records are switched off in one transaction with one shared stamp; changed_ is set
  // only if at least one was on.
  store_.transaction([&] {
    for (const auto& r : table.all())
      if (enabledOf(r)) {
        table.update(r["id"], Json{{"enabled", false}, {"updatedAt", stamp}});
        any = true;
      }
  });
  changed_ = changed_ || any;
}

void ToolDatabase::setToolEnabled(const std::string& id, bool enabled) {
  ChangeScope scope(*this);
  ensureDefaults();
  auto table = store_.table(storage::tables::tools);
  auto r = table.get(id);
  if (!r) throw std::runtime_error("[ToolDatabase] Tool not found: " + id);
  // Already in the requested state: updatedAt stays and no change is reported.
  if (enabledOf(*r) == enabled) return;
  table.update(id, Json{{"enabled", enabled}, {"updatedAt", now_()}});
  changed_ = true;
}

void ToolDatabase::setToolsEnabled(const std::vector<std::string>& ids, bool enabled) {
  ChangeScope scope(*this);
  // Under the one outer scope the whole batch notifies once; an unknown id throws partway and
  // leaves the ids before it already changed.
  for (const auto& id : ids) setToolEnabled(id, enabled);
}

}  // namespace zv::tools
