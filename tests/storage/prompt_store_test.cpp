// The prompt library over a real database: trimming, order, not-found, store failures and the
// change feed that reaches every window.
#include "storage/prompt_store.hpp"

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"

namespace zv::storage::test {
namespace {

// Each test gets a real store from StoreFixture, a repository whose clock always returns 1000, and
// a PromptStore whose change feed is recorded in pushed.
class PromptStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A clock that stands still: the order must come from the stamps, not from waiting.
    repository = std::make_unique<PromptRepository>(*store, [] { return std::int64_t(1000); });
    // The repository outlives the store that reads it, so it is created first.
    prompts = std::make_unique<PromptStore>(*repository);
    // Each list the store pushes is appended in arrival order. Tests can therefore count pushes
    // and inspect the list after each landed change.
    prompts->setOnChange([this](const std::vector<PromptRecord>& list) { pushed.push_back(list); });
  }

  // Turns one asynchronous store call into a plain return value. The call's callback fills out,
  // and the loop runs until that happens. If no answer ever arrives, the expectation fails and a
  // null Json comes back, instead of an exception from reading an empty optional.
  template <class F>
  Json await(F&& start) {
    std::optional<Json> out;
    start([&](Json r) { out = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }));
    return out.value_or(Json());
  }
  Json create(const std::string& title, const std::string& content) {
    return await([&](auto done) { prompts->createPrompt(title, content, done); });
  }
  Json update(const std::string& id, PromptChanges changes) {
    return await([&](auto done) { prompts->updatePrompt(id, changes, done); });
  }
  Json list() { return await([&](auto done) { prompts->fetchPrompts(done); }); }
  // Titles in the order fetchPrompts hands them out, which the tests use to check newest-first
  // sorting.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    Json all = list();
    for (const auto& p : all["data"]) out.push_back(p["title"]);
    return out;
  }

  std::unique_ptr<PromptRepository> repository;
  std::unique_ptr<PromptStore> prompts;
  // One entry per change notification. A refused write must add nothing here.
  std::vector<std::vector<PromptRecord>> pushed;
};

// A title of spaces trims to an empty string and is accepted. Only the trimmed content is
// required.
TEST_F(PromptStoreTest, CreateTrimsAndRefusesBlankContent) {
  Json made = create("   ", "  Explain like I am five.\n ");
  ASSERT_TRUE(made.value("success", false)) << made.dump();
  EXPECT_EQ(made["data"]["title"], "");
  EXPECT_EQ(made["data"]["content"], "Explain like I am five.");
  // On creation both stamps are the same value.
  EXPECT_EQ(made["data"]["createdAt"], made["data"]["updatedAt"]);
  EXPECT_EQ(made["data"]["id"].get<std::string>().size(), 36u);

  Json stored = *store->table("zv_prompts").get(made["data"]["id"]);
  EXPECT_EQ(stored, made["data"]);  // field order and values as handed out

  // Both the empty string and whitespace-only content are refused with the same catalogue key.
  for (const char* blank : {"", "  \n\t"}) {
    Json refused = create("t", blank);
    EXPECT_FALSE(refused.value("success", true));
    EXPECT_EQ(refused.value("errorKey", ""), "prompts.validation.contentRequired");
  }
  // Only the first create landed, so the library holds one prompt.
  EXPECT_EQ(list()["data"].size(), 1u);
}

// The list is sorted by last change, newest first. With the clock fixed at 1000, the order c, b, a
// can only come from stamps that the store makes distinct itself.
TEST_F(PromptStoreTest, NewestChangeFirstAndEditMovesToTop) {
  std::string a = create("a", "x")["data"]["id"];
  create("b", "x");
  create("c", "x");
  EXPECT_EQ(titles(), (std::vector<std::string>{"c", "b", "a"}));

  // The first field of PromptChanges is the title and the second the content. A nullopt title
  // keeps "a", and the content " new text " is trimmed.
  Json edited = update(a, {std::nullopt, std::string(" new text ")});
  ASSERT_TRUE(edited.value("success", false));
  EXPECT_EQ(edited["data"]["title"], "a");
  EXPECT_EQ(edited["data"]["content"], "new text");
  EXPECT_GT(edited["data"]["updatedAt"].get<std::int64_t>(), edited["data"]["createdAt"].get<std::int64_t>());
  // Editing a changes its stamp, so a moves ahead of c and b.
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "c", "b"}));

  Json blank = update(a, {std::nullopt, std::string(" ")});
  EXPECT_EQ(blank.value("errorKey", ""), "prompts.validation.contentRequired");
}

// After a delete, an update of the same id reports not-found, and nothing is recreated.
TEST_F(PromptStoreTest, UpdateAfterDeleteIsNotFound) {
  std::string id = create("t", "x")["data"]["id"];
  ASSERT_TRUE(await([&](auto done) { prompts->deletePrompt(id, done); }).value("success", false));
  Json r = update(id, {std::string("t2"), std::nullopt});
  EXPECT_FALSE(r.value("success", true));
  EXPECT_EQ(r.value("error", ""), "Prompt not found");
  EXPECT_EQ(r.value("errorKey", ""), "prompts.validation.unknownPrompt");
  EXPECT_TRUE(list()["data"].empty());
}

// Four changes land: two creates, a rename and a delete. The refused create adds none, so exactly
// four lists are pushed, each holding the whole library.
TEST_F(PromptStoreTest, EveryLandedChangePushesTheWholeList) {
  std::string id = create("a", "x")["data"]["id"];
  create("b", "y");
  update(id, {std::string("a2"), std::nullopt});
  await([&](auto done) { prompts->deletePrompt(id, done); });
  create("c", " ");  // refused: nothing changed, nothing pushed
  ASSERT_TRUE(loop.runUntil([&] { return pushed.size() >= 4; }));
  // One more poll gives any extra push a chance to arrive before the count is asserted as exactly
  // four.
  loop.poll();
  ASSERT_EQ(pushed.size(), 4u);
  auto names = [](const std::vector<PromptRecord>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.title);
    return out;
  };
  EXPECT_EQ(names(pushed[0]), (std::vector<std::string>{"a"}));
  // After the rename, a2 leads because it changed last.
  EXPECT_EQ(names(pushed[2]), (std::vector<std::string>{"a2", "b"}));
  EXPECT_EQ(names(pushed[3]), (std::vector<std::string>{"b"}));
}

// With the table gone, every call must pass the database's own error text back, and nothing may be
// pushed.
TEST_F(PromptStoreTest, AFailingStoreAnswersTheStoresErrorAndPushesNothing) {
  std::string id = create("t", "x")["data"]["id"];
  // The create above pushed a list. It is cleared so that only pushes from the failing calls would
  // count.
  pushed.clear();
  db->exec("DROP TABLE zv_prompts");
  struct Case {
    const char* name;
    std::function<void(PromptStore::Answer)> start;
  };
  // The create uses an empty title with non-blank content, so validation passes and the call
  // really reaches the missing table.
  const std::vector<Case> cases = {
      {"fetch", [&](auto done) { prompts->fetchPrompts(done); }},
      {"create", [&](auto done) { prompts->createPrompt("", "x", done); }},
      {"update", [&](auto done) { prompts->updatePrompt(id, {std::string("t2"), std::nullopt}, done); }},
      {"delete", [&](auto done) { prompts->deletePrompt(id, done); }},
  };
  for (const auto& c : cases) {
    Json r = await(c.start);
    EXPECT_FALSE(r.value("success", true)) << c.name;
    EXPECT_NE(r.value("error", "").find("no such table"), std::string::npos) << c.name << ": " << r;
  }
  EXPECT_TRUE(pushed.empty());
}

}  // namespace
}  // namespace zv::storage::test
