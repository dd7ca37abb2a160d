#include "storage/untitled_chats.hpp"

#include <gtest/gtest.h>

#include <map>

#include "storage/records.hpp"
#include "versions_trash_fixture.hpp"

namespace zv::storage {
namespace {

using test::StorageServicesFixture;

class UntitledChatsTest : public StorageServicesFixture {};

// Chats as an older version left them (no `firstQuestion`); the next open fills it in.
TEST_F(UntitledChatsTest, OpeningGivesOlderUntitledChatsTheStartOfTheirFirstQuestion) {
  const std::string longText(60, 'x');
  struct Case {
    const char* chat;
    const char* title;
    Json firstQuestion;  // as stored before the open; null: absent
    Json firstContent;   // the first user message; null: none
    const char* shown;   // the title the list row shows after the open
  };
  const Case cases[] = {
      {"plain", "", nullptr, "  Trip\n to \t Paris?  ", "Trip to Paris?"},
      {"parts", "", nullptr, Json::array({Json{{"type", "image"}, {"imageId", 3}}, "What bird is this?"}),
       "What bird is this?"},
      {"long", "", nullptr, longText, nullptr},
      {"titled", "Paris", nullptr, "Trip to Paris?", "Paris"},
      {"kept", "", "Earlier start", "Trip to Paris?", "Earlier start"},
      {"imageOnly", "", nullptr, Json::array({Json{{"type", "image"}, {"imageId", 4}}}), ""},
      {"laterOnly", "", nullptr, nullptr, "a later question"},
  };
  for (const auto& c : cases) {
    Json record{{"id", c.chat}, {"short", c.title}, {"time", 1}, {"updated", 100}, {"messageCount", 0}};
    if (!c.firstQuestion.is_null()) record["firstQuestion"] = c.firstQuestion;
    storage->store.table(tables::chats).put(record);
    // An answer written before the question (same chat, earlier time) must not be taken for it.
    addMessage(c.chat, std::string(c.chat) + "-a0", "assistant", "Hello, how can I help?", 5);
    if (!c.firstContent.is_null()) addMessage(c.chat, std::string(c.chat) + "-q", "user", c.firstContent, 10);
    addMessage(c.chat, std::string(c.chat) + "-q2", "user", "a later question", 20);
  }
  std::map<std::string, Json> updatedBefore;
  for (const auto& c : cases) updatedBefore[c.chat] = chat(c.chat)["updated"];
  reopen();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    Json stored = chat(c.chat);
    std::string expected = c.shown ? c.shown : longText.substr(0, 50) + "...";
    EXPECT_EQ(toChatSummary(stored)["title"], expected);
    EXPECT_EQ(stored["updated"], updatedBefore[c.chat]);
  }
  EXPECT_FALSE(chat("titled").contains("firstQuestion"));
  // A second open finds nothing left to do.
  EXPECT_EQ(fillFirstQuestions(storage->store), 0u);
}

}  // namespace
}  // namespace zv::storage
