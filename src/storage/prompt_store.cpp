/*
 * Sits between the bridge and PromptRepository. It trims texts, refuses empty content, turns
 * repository Results into result records and logs failures. Each call answers through `done` once,
 * before returning. After a create, update or delete that succeeded, announce() rereads the whole
 * list and hands it to the listener, after the answer has been given. If that reread fails, it is
 * only logged, and the caller's success stands.
 */
#include "storage/prompt_store.hpp"

#include "storage/text.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace zv::storage {

namespace {

const log::Logger logger;  // the lines carry their tag in the text

// A store failure as the page sees it; a store error always has something to say.
Failure storeFailure(const std::string& message) { return Failure(message.empty() ? "Unknown error" : message); }

// Both texts go out together with a catalogue key given at each call site.
constexpr const char* kContentRequired = "Please enter prompt content.";
constexpr const char* kNotFound = "Prompt not found";

}  // namespace

Json promptsJson(const std::vector<PromptRecord>& prompts) {
  Json out = Json::array();
  for (const auto& p : prompts) out.push_back(p.toJson());
  return out;
}

void PromptStore::fetchPrompts(Answer done) {
  auto r = repository_.getAllPrompts();
  if (!r) {
    logger.error("[PromptStore] 获取提示词失败:", r.message());
    return done(storeFailure(r.message()));
  }
  // The list goes under data as an array of record objects, newest change first.
  done(success({{"data", promptsJson(r.value())}}));
}

void PromptStore::createPrompt(const std::string& title, const std::string& content, Answer done) {
  std::string text = trimText(content);
  // Content is checked after trimming, so whitespace-only content fails, while an empty title is
  // allowed.
  if (text.empty()) return done(Failure(kContentRequired, "prompts.validation.contentRequired"));
  auto r = repository_.createPrompt(trimText(title), std::move(text));
  if (!r) {
    logger.error("[PromptStore] 创建提示词失败:", r.message());
    return done(storeFailure(r.message()));
  }
  done(success({{"data", r.value().toJson()}}));
  announce();
}

void PromptStore::updatePrompt(const std::string& id, PromptChanges changes, Answer done) {
  // Only fields that are present are trimmed. An absent field stays absent, so the repository
  // leaves it unchanged. A title that trims to empty is still written.
  if (changes.title) changes.title = trimText(*changes.title);
  if (changes.content) {
    changes.content = trimText(*changes.content);
    // Refused before any write, so no stamp is taken and no listener runs.
    if (changes.content->empty()) return done(Failure(kContentRequired, "prompts.validation.contentRequired"));
  }
  auto r = repository_.updatePrompt(id, changes);
  if (!r) {
    logger.error("[PromptStore] 更新提示词失败:", r.message());
    return done(storeFailure(r.message()));
  }
  // A successful Result holding no record means no row had this id.
  if (!r.value()) {
    logger.warn("[PromptStore] 未找到提示词:", id);
    return done(Failure(kNotFound, "prompts.validation.unknownPrompt"));
  }
  done(success({{"data", r.value()->toJson()}}));
  announce();
}

void PromptStore::deletePrompt(const std::string& id, Answer done) {
  auto r = repository_.deletePrompt(id);
  if (!r) {
    logger.error("[PromptStore] 删除提示词失败:", r.message());
    return done(storeFailure(r.message()));
  }
  // Success is reported whenever the repository raised no error, whether or not a row was removed.
  done(success());
  announce();
}

void PromptStore::announce() {
  // Without a listener the table is not reread.
  if (!onChange_) return;
  auto r = repository_.getAllPrompts();
  if (!r) {
    logger.warn("[PromptStore] 获取提示词失败:", r.message());
    return;
  }
  onChange_(r.value());
}

}  // namespace zv::storage
