/*
 * Tests the object store's tables: keyed put, add and get, auto-increment keys, merging updates,
 * index and compound-index queries, bulk writes, transactions, binary values, live queries and
 * commit listeners. Records are JSON objects keyed by "id". msg builds message records and ids
 * lists one field of the results in the order returned. The checks run on the fixture's chats()
 * and messages() tables and on tables opened by name through store->table.
 */
#include "storage/object_store.hpp"

#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace zv::storage {
namespace {

using test::StoreFixture;

// The timestamp is left out when ts is null, so such a record is missing from every timestamp
// index; ts may also be a fraction or a string.
Json msg(const std::string& id, const std::string& chat, Json ts) {
  Json m = {{"id", id}, {"chatId", chat}, {"content", "text " + id}};
  if (!ts.is_null()) m["timestamp"] = ts;
  return m;
}

std::vector<std::string> ids(const std::vector<Json>& records, const char* field = "id") {
  std::vector<std::string> out;
  // at throws when a result lacks the field, which fails the test rather than giving an empty id.
  for (const auto& r : records) out.push_back(r.at(field).get<std::string>());
  return out;
}

class ObjectStoreTest : public StoreFixture {};

TEST_F(ObjectStoreTest, PutKeepsFieldOrderAndAbsentFields) {
  Json chat = {{"id", "c1"}, {"short", "t"}, {"time", 5}, {"updated", 7}, {"lastMsgPreview", "p"}};
  EXPECT_EQ(chats().put(chat), Json("c1"));
  auto back = chats().get("c1");
  ASSERT_TRUE(back);
  // Comparing the dumped text also checks that the field order is kept.
  EXPECT_EQ(back->dump(), chat.dump());
  EXPECT_FALSE(back->contains("pinned"));
  EXPECT_FALSE(chats().get("missing"));
}

TEST_F(ObjectStoreTest, AddFailsWithConstraintErrorWhenKeyExists) {
  chats().add(Json{{"id", "c1"}, {"updated", 1}});
  try {
    chats().add(Json{{"id", "c1"}, {"updated", 2}});
    FAIL() << "add of an existing key succeeded";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.isConstraint());
  }
  // The failed add left the first record unchanged.
  EXPECT_EQ(chats().get("c1")->at("updated"), 1);
  // A failed bulk add leaves nothing of itself behind.
  EXPECT_THROW(chats().addMany({Json{{"id", "c2"}}, Json{{"id", "c1"}}}), StoreError);
  EXPECT_FALSE(chats().get("c2"));
}

TEST_F(ObjectStoreTest, RecordsWithoutKeyAreRejected) {
  EXPECT_THROW(chats().put(Json{{"short", "no id"}}), StoreError);
  EXPECT_THROW(chats().put(Json{{"id", true}}), StoreError);
  EXPECT_THROW(chats().put(Json::array()), StoreError);
}

TEST_F(ObjectStoreTest, AutoIncrementAssignsAscendingKeysNeverReused) {
  auto files = store->table("zv_files");
  // Keys start at 1. A removed key (2) is not given out again, and an explicit put of 10 moves the
  // next key to 11.
  EXPECT_EQ(files.add(Json{{"name", "a"}}), 1);
  EXPECT_EQ(files.add(Json{{"name", "b"}}), 2);
  EXPECT_EQ(files.get(2)->at("id"), 2);
  files.remove(2);
  EXPECT_EQ(files.add(Json{{"name", "c"}}), 3);
  EXPECT_EQ(files.put(Json{{"id", 10}, {"name", "d"}}), 10);
  EXPECT_EQ(files.add(Json{{"name", "e"}}), 11);
}

TEST_F(ObjectStoreTest, UpdateMergesRemovesAbsentFieldsAndIgnoresMissingKeys) {
  chats().put(Json{{"id", "c1"}, {"short", "a"}, {"lastMsgTime", 3}, {"updated", 1}});
  // Fields keep their places, new ones follow in the order given, the key stays, and a
  // removal of a field the record lacks is no error.
  EXPECT_EQ(chats().update("c1", Json{{"short", "b"}, {"lastMsgTime", absent()}, {"pinned", true}, {"id", "c9"},
                                      {"gone", absent()}, {"a", 1}}),
            1);
  EXPECT_EQ(chats().get("c1")->dump(), R"({"id":"c1","short":"b","updated":1,"pinned":true,"a":1})");
  EXPECT_FALSE(chats().get("c9"));
  // A missing key gives 0 and creates no record.
  EXPECT_EQ(chats().update("nope", Json{{"short", "x"}}), 0);
  EXPECT_FALSE(chats().get("nope"));
}

TEST_F(ObjectStoreTest, RecordsWithoutIndexedValueAreNotInTheIndex) {
  chats().put(Json{{"id", "a"}, {"updated", 2}});
  chats().put(Json{{"id", "b"}});                       // no `updated`
  chats().put(Json{{"id", "c"}, {"updated", nullptr}});  // not a valid key
  chats().put(Json{{"id", "d"}, {"updated", 9}});
  // Only a and d have a usable updated value; null is not a valid key, so c is left out. count()
  // still counts all four records.
  EXPECT_EQ(ids(chats().toArray(Query::on("updated").reversed())), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(chats().count(), 4u);
  EXPECT_EQ(chats().count(Query::on("updated")), 2u);
}

TEST_F(ObjectStoreTest, EqualIndexValuesFollowPrimaryKeyOrder) {
  messages().putMany({msg("m3", "c", 5), msg("m1", "c", 5), msg("m2", "c", 5), msg("m0", "c", 4)});
  auto range = Query::on("[chatId+timestamp]").between(Json::array({"c", minKey()}), Json::array({"c", maxKey()}));
  // m1, m2 and m3 share timestamp 5, so they follow their primary keys; reversing reverses that
  // order too, and first/last follow it.
  EXPECT_EQ(ids(messages().toArray(range)), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(ids(messages().toArray(Query(range).reversed())), (std::vector<std::string>{"m3", "m2", "m1", "m0"}));
  EXPECT_EQ(messages().last(range)->at("id"), "m3");
  EXPECT_EQ(messages().first(range)->at("id"), "m0");
}

TEST_F(ObjectStoreTest, IndexQueries) {
  // d has a fractional timestamp, e has none and f has a string one.
  messages().putMany({msg("a", "c1", 1), msg("b", "c2", 2), msg("c", "c1", 3), msg("d", "c3", 4.5),
                      msg("e", "c1", Json()), msg("f", "c2", "text-ts")});
  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"equals", Query::on("chatId").equals("c1"), {"a", "c", "e"}},
      {"anyOf in index order", Query::on("chatId").anyOf({"c3", "c1"}), {"a", "c", "e", "d"}},
      {"anyOf empty", Query::on("chatId").anyOf({}), {}},
      {"below", Query::on("timestamp").below(3), {"a", "b"}},
      {"range lower included upper excluded", Query::on("timestamp").between(2, 4.5), {"b", "c"}},
      {"numbers before strings", Query::on("timestamp"), {"a", "b", "c", "d", "f"}},
      {"reverse", Query::on("timestamp").reversed(), {"f", "d", "c", "b", "a"}},
      {"limit and offset", Query::on("timestamp").skip(1).take(2), {"b", "c"}},
      {"compound equals", Query::on("[chatId+timestamp]").equals(Json::array({"c1", 3})), {"c"}},
      {"compound chat without messages",
       Query::on("[chatId+timestamp]").between(Json::array({"zz", minKey()}), Json::array({"zz", maxKey()})),
       {}},
      {"compound one chat",
       Query::on("[chatId+timestamp]").between(Json::array({"c1", minKey()}), Json::array({"c1", maxKey()})),
       {"a", "c"}},
      {"primary key range", Query::primary().between("b", "d"), {"b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(messages().toArray(c.query)), c.expected) << c.name;
    // count with a query must agree with the number of records toArray returns.
    EXPECT_EQ(messages().count(c.query), c.expected.size()) << c.name;
  }
  EXPECT_THROW(messages().toArray(Query::on("nope")), StoreError);
}

TEST_F(ObjectStoreTest, BulkAndQueryWrites) {
  messages().putMany({msg("a", "c1", 1), msg("b", "c2", 2), msg("c", "c1", 3)});
  EXPECT_EQ(messages().primaryKeys(), (std::vector<Json>{"a", "b", "c"}));
  // modify and removeWhere return how many records they touched.
  EXPECT_EQ(messages().modify(Query::on("chatId").equals("c1"), [](Json& m) { m["status"] = "completed"; }), 2u);
  EXPECT_EQ(messages().count(Query::on("status").equals("completed")), 2u);
  EXPECT_EQ(messages().removeWhere(Query::on("chatId").equals("c1")), 2u);
  EXPECT_EQ(ids(messages().all()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(messages().filter([](const Json& m) { return m["chatId"] == "c2"; }).size(), 1u);
  // removeMany passes over the missing key "zz".
  messages().removeMany({"b", "zz"});
  EXPECT_EQ(messages().count(), 0u);
  messages().put(msg("x", "c", 1));
  messages().clear();
  EXPECT_EQ(messages().count(), 0u);
}

TEST_F(ObjectStoreTest, TransactionIsAllOrNothing) {
  // The exception rolls back both puts and is thrown again to the caller.
  EXPECT_THROW(store->transaction([&] {
    chats().put(Json{{"id", "a"}});
    chats().put(Json{{"id", "b"}});
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(chats().count(), 0u);
  // A failing inner step that the caller catches keeps the rest of the transaction.
  store->transaction([&] {
    chats().add(Json{{"id", "a"}});
    // The duplicate "a" fails the inner addMany; its "b" is not kept, but the writes before and
    // after it commit.
    EXPECT_THROW(chats().addMany({Json{{"id", "b"}}, Json{{"id", "a"}}}), StoreError);
    chats().add(Json{{"id", "c"}});
  });
  EXPECT_EQ(chats().primaryKeys(), (std::vector<Json>{"a", "c"}));
}

TEST_F(ObjectStoreTest, BytesRoundTrip) {
  std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 'x'};
  auto files = store->table("files");
  // add on this table returns the generated key. Bytes including 0 and 255 must come back as a
  // binary value.
  auto id = files.add(Json{{"name", "a.png"}, {"blob", Json::binary(bytes)}});
  auto back = files.get(id);
  ASSERT_TRUE(back);
  ASSERT_TRUE((*back)["blob"].is_binary());
  EXPECT_EQ((*back)["blob"].get_binary(), Json::binary(bytes).get_binary());
}

TEST_F(ObjectStoreTest, LiveQueryEmitsAtOnceAndAfterEachCommitOfItsTables) {
  std::vector<std::size_t> seen;
  // The live query watches zv_chats only, and its first result arrives on the loop, not during the
  // call.
  auto id = store->liveQuery({"zv_chats"}, [&] { return Json(chats().count()); },
                             [&](Result<Json> r) { seen.push_back(r.value().get<std::size_t>()); });
  loop.poll();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0}));
  chats().put(Json{{"id", "a"}});
  chats().put(Json{{"id", "b"}});
  messages().put(msg("m", "a", 1));  // another table: no re-run of its own
  loop.poll();
  // Two chat writes before the poll give one emission with the count 2, and the messages write
  // adds none.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2}));  // one emission per loop turn
  messages().put(msg("m2", "a", 1));
  loop.poll();
  EXPECT_EQ(seen.size(), 2u);
  // A rolled-back write is not a change.
  EXPECT_THROW(store->transaction([&] {
    chats().put(Json{{"id", "c"}});
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  // The write was rolled back, so nothing is emitted.
  loop.poll();
  EXPECT_EQ(seen.size(), 2u);
  // After cancelling, a chat write emits nothing.
  store->cancelLiveQuery(id);
  chats().remove("a");
  loop.poll();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ObjectStoreTest, CommitListenersSeeOldIndexValuesAndNewRecords) {
  std::vector<Change> seen;
  // The listener runs without a loop poll. Each write outside a transaction commits on its own, so
  // three changes arrive.
  store->onCommit([&](const ChangeList& changes) {
    for (const auto& c : changes) seen.push_back(c);
  });
  messages().put(msg("m", "c1", 1));
  messages().update("m", Json{{"chatId", "c2"}});
  messages().remove("m");
  ASSERT_EQ(seen.size(), 3u);
  // An insert has a null before. An update has the old record before and the new one after. A
  // remove has no after, and its before still holds the last value ("c2").
  EXPECT_TRUE(seen[0].before.is_null());
  EXPECT_EQ(seen[1].before["chatId"], "c1");
  EXPECT_EQ((*seen[1].after)["chatId"], "c2");
  EXPECT_FALSE(seen[2].after);
  EXPECT_EQ(seen[2].before["chatId"], "c2");
}

}  // namespace
}  // namespace zv::storage
