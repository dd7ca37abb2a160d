/*
 * Keeps prompt records as JSON objects in the prompts table of an ObjectStore and reads them back,
 * with each store call wrapped by capture into a Result. Records go into the table through toJson
 * and come back through fromJson, which accepts missing or mistyped fields. Create and update both
 * take their time from stamp(). stamp() shares lastStamp_ across calls, so the stamps one
 * repository hands out strictly increase, and getAllPrompts relies on that when it orders by
 * updatedAt, newest first.
 */
#include "storage/prompt_repository.hpp"

#include <algorithm>

#include "storage/schema.hpp"
#include "storage/text.hpp"

namespace zv::storage {

namespace {

// An absent or non-string field reads as an empty string, so a damaged row still yields a record.
std::string textField(const Json& value, const char* field) {
  auto it = value.find(field);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t timeField(const Json& value, const char* field) {
  auto it = value.find(field);
  return it != value.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

}  // namespace

Json PromptRecord::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = title;
  out["content"] = content;
  out["createdAt"] = createdAt;
  out["updatedAt"] = updatedAt;
  return out;
}

PromptRecord PromptRecord::fromJson(const Json& value) {
  PromptRecord r;
  if (!value.is_object()) return r;
  r.id = textField(value, "id");
  r.title = textField(value, "title");
  r.content = textField(value, "content");
  r.createdAt = timeField(value, "createdAt");
  r.updatedAt = timeField(value, "updatedAt");
  return r;
}

// An empty `now` falls back to nowMs, so now_ can always be called.
PromptRepository::PromptRepository(ObjectStore& store, std::function<std::int64_t()> now)
    : store_(store), now_(now ? std::move(now) : std::function<std::int64_t()>(nowMs)) {}

std::int64_t PromptRepository::stamp() {
  // The clock is used unless it has not moved past the last stamp. With lastStamp_ at 1000 and the
  // clock still at 1000, the stamp is 1001. If the clock goes back to 990, the stamp is still
  // 1001.
  lastStamp_ = std::max(now_(), lastStamp_ + 1);
  return lastStamp_;
}

Result<std::vector<PromptRecord>> PromptRepository::getAllPrompts() {
  return capture<std::vector<PromptRecord>>([&] {
    std::vector<PromptRecord> out;
    // reversed() on the updatedAt query puts the newest change first.
    for (const auto& row : store_.table(tables::prompts).toArray(Query::on("updatedAt").reversed()))
      out.push_back(PromptRecord::fromJson(row));
    return out;
  });
}

Result<PromptRecord> PromptRepository::createPrompt(std::string title, std::string content) {
  PromptRecord record;
  record.id = newUuid();
  record.title = std::move(title);
  record.content = std::move(content);
  // The stamp is taken before capture runs, so lastStamp_ advances even when the put then fails.
  record.createdAt = record.updatedAt = stamp();
  return capture<PromptRecord>([&] {
    store_.table(tables::prompts).put(record.toJson());
    return record;
  });
}

Result<std::optional<PromptRecord>> PromptRepository::updatePrompt(const std::string& id, const PromptChanges& changes) {
  return capture<std::optional<PromptRecord>>([&]() -> std::optional<PromptRecord> {
    Json overlay = Json::object();
    if (changes.title) overlay["title"] = *changes.title;
    if (changes.content) overlay["content"] = *changes.content;
    // The stamp is taken before the lookup, so an id with no row still advances lastStamp_.
    overlay["updatedAt"] = stamp();
    // An update, not a put: a missing prompt stays missing.
    auto after = store_.table(tables::prompts).updateAndGet(id, overlay);
    // An id with no row gives nullopt, and PromptStore turns that into its not-found failure.
    return after ? std::optional<PromptRecord>(PromptRecord::fromJson(*after)) : std::nullopt;
  });
}

Result<Done> PromptRepository::deletePrompt(const std::string& id) {
  return capture<Done>([&] {
    // Nothing checks whether the id existed, so the result is Done whenever remove returns.
    store_.table(tables::prompts).remove(id);
    return Done{};
  });
}

}  // namespace zv::storage
