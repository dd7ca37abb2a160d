#include "storage/prompt_repository.hpp"

#include <algorithm>

#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "util/loop.hpp"

namespace zv::storage {

namespace {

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

PromptRepository::PromptRepository(ObjectStore& store, Executor executor, std::function<std::int64_t()> now)
    : store_(store), now_(now ? std::move(now) : std::function<std::int64_t()>(nowMs)) {
  setExecutor(std::move(executor));
}

void PromptRepository::setExecutor(Executor executor) {
  if (executor) {
    executor_ = std::move(executor);
    return;
  }
  Loop& loop = store_.loop();
  executor_ = [&loop](std::function<void()> job) { loop.post(std::move(job)); };
}

std::int64_t PromptRepository::stamp() {
  lastStamp_ = std::max(now_(), lastStamp_ + 1);
  return lastStamp_;
}

template <class T>
void PromptRepository::call(std::function<T()> job, int timeoutMs, std::string message, Callback<T> done) {
  withTimeout<T>(
      store_.loop(),
      [this, job = std::move(job)](Callback<T> k) mutable {
        executor_([job = std::move(job), k = std::move(k)] { k(capture<T>(job)); });
      },
      timeoutMs, std::move(message), std::move(done));
}

void PromptRepository::getAllPrompts(Callback<std::vector<PromptRecord>> done) {
  call<std::vector<PromptRecord>>(
      [this] {
        std::vector<PromptRecord> out;
        for (const auto& row : store_.table(tables::prompts).toArray(Query::on("updatedAt").reversed()))
          out.push_back(PromptRecord::fromJson(row));
        return out;
      },
      10000, "获取提示词列表超时", std::move(done));
}

void PromptRepository::createPrompt(std::string title, std::string content, Callback<PromptRecord> done) {
  PromptRecord record;
  record.id = newUuid();
  record.title = std::move(title);
  record.content = std::move(content);
  record.createdAt = record.updatedAt = stamp();
  call<PromptRecord>(
      [this, record] {
        store_.table(tables::prompts).put(record.toJson());
        return record;
      },
      10000, "创建提示词超时", std::move(done));
}

void PromptRepository::updatePrompt(const std::string& id, PromptChanges changes,
                                    Callback<std::optional<PromptRecord>> done) {
  call<std::optional<Json>>(
      [this, id] { return store_.table(tables::prompts).get(id); }, 8000, "查询提示词超时",
      [this, id, changes = std::move(changes), done = std::move(done)](Result<std::optional<Json>> found) mutable {
        if (!found) return done(found.error());
        if (!found.value()) return done(std::optional<PromptRecord>());
        Json overlay = Json::object();
        if (changes.title) overlay["title"] = *changes.title;
        if (changes.content) overlay["content"] = *changes.content;
        overlay["updatedAt"] = stamp();
        // An update, not a put: a prompt deleted since the read stays deleted.
        call<std::optional<PromptRecord>>(
            [this, id, overlay] {
              auto after = store_.table(tables::prompts).updateAndGet(id, overlay);
              return after ? std::optional<PromptRecord>(PromptRecord::fromJson(*after)) : std::nullopt;
            },
            10000, "更新提示词超时", std::move(done));
      });
}

void PromptRepository::deletePrompt(const std::string& id, Callback<Done> done) {
  call<Done>(
      [this, id] {
        store_.table(tables::prompts).remove(id);
        return Done{};
      },
      8000, "删除提示词超时", std::move(done));
}

}  // namespace zv::storage
