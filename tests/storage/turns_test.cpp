/*
 * Tests turn grouping. turnRowOf reduces each message to a TurnRow, groupTurns splits the rows
 * into turns starting at each user message, and turnsJson renders them with stepIds, messageIds
 * and finalAssistantId. The table cases fix which rows count as steps: assistant rows with
 * non-empty reasoning or a tool call, and tool rows. TurnTracker receives the list window's deltas
 * and returns a Change holding the first turn that changed and the turns from there on, or nothing
 * when no turn changed shape. The fixture replays each delta on its own list and checks the result
 * against a fresh grouping.
 */
#include "storage/turns.hpp"

#include <gtest/gtest.h>

#include "storage/live_list.hpp"

namespace zv::storage {
namespace {

// Builds a minimal message; keys in extra are added or overwrite the defaults.
Json msg(const std::string& id, const char* role, Json extra = Json::object()) {
  Json m{{"id", id}, {"role", role}, {"content", "text of " + id}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

std::vector<TurnRow> rowsOf(const std::vector<Json>& list) {
  std::vector<TurnRow> rows;
  for (const auto& m : list) rows.push_back(turnRowOf(m));
  return rows;
}

// The grouping used as the reference answer throughout.
Json grouped(const std::vector<Json>& list) {
  auto rows = rowsOf(list);
  return turnsJson(groupTurns(rows), rows);
}

TEST(Turns, GroupingRules) {
  struct Case {
    const char* name;
    std::vector<Json> list;
    Json turns;
  };
  const Json none = Json::array();
  // In the first case U2 opens a second turn with no answer and no finalAssistantId. In the
  // second, a turn with no question takes its id from its first row and has no userMessageId.
  const std::vector<Case> cases = {
      {"question, reasoning answer, tool, final answer; next question",
       {msg("U1", "user"), msg("A1", "assistant", {{"thinkContent", "hmm"}}),
        msg("T1", "tool", {{"toolInvocation", {{"toolCallId", "c"}}}}), msg("A2", "assistant"), msg("U2", "user")},
       Json::parse(R"([
         {"id":"U1","userMessageId":"U1","stepIds":["T1","A1"],"messageIds":["U1","A1","T1","A2"],"finalAssistantId":"A2"},
         {"id":"U2","userMessageId":"U2","stepIds":[],"messageIds":["U2"]}])")},
      {"answers before any question; a plain earlier answer is not a step, a final one that reasoned is",
       {msg("A0", "assistant"), msg("A1", "assistant", {{"thinkContent", "x"}})},
       Json::parse(R"([{"id":"A0","stepIds":["A1"],"messageIds":["A0","A1"],"finalAssistantId":"A1"}])")},
      {"an earlier answer that called a tool is a step; empty reasoning and a null tool call are nothing",
       {msg("U1", "user"), msg("A1", "assistant", {{"toolInvocation", {{"toolCallId", "c"}}}}),
        msg("A2", "assistant", {{"thinkContent", ""}, {"toolInvocation", nullptr}}), msg("A3", "assistant")},
       Json::parse(R"([{"id":"U1","userMessageId":"U1","stepIds":["A1"],"messageIds":["U1","A1","A2","A3"],"finalAssistantId":"A3"}])")},
      {"a row of another role belongs to its turn only", {msg("U1", "user"), msg("S1", "system")},
       Json::parse(R"([{"id":"U1","userMessageId":"U1","stepIds":[],"messageIds":["U1","S1"]}])")},
      {"nothing", {}, none},
  };
  // The case name is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(grouped(c.list), c.turns) << c.name;
}

TEST(Turns, SummaryKeepsWhatTheGroupingReads) {
  // Covers a numeric id, a row without content, an unknown role, empty reasoning and a null tool
  // call, all of which must survive the summary round trip unchanged.
  const std::vector<Json> list = {
      msg("u-1", "user"),
      msg("a-1", "assistant", {{"thinkContent", "r"}, {"toolInvocation", {{"toolCallId", "c"}}}}),
      msg("a-2", "assistant", {{"thinkContent", ""}}),
      msg("t-1", "tool", {{"toolInvocation", nullptr}}),
      msg("x", "narrator"),
      Json{{"id", 7}, {"role", "assistant"}},
  };
  for (const auto& m : list) EXPECT_EQ(turnRowFromSummary(turnRowSummary(m)), turnRowOf(m)) << m;
}

// The tracker's answer applied to the window's turns (keep `from`, then the new ones) must
// always equal a fresh grouping of the list, and a streamed piece must send nothing.
class TrackerTest : public ::testing::Test {
 protected:
  // A reset delta carrying the whole list must yield a change from 0 that equals the full
  // grouping.
  void start(std::vector<Json> rows) {
    list = std::move(rows);
    ListDelta d;
    d.reset = true;
    d.rows = list;
    auto change = tracker.apply(d);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->from, 0u);
    shown = change->turns;
    EXPECT_EQ(shown, grouped(list));
  }

  // Applies `d` to `list` as a window does, then the tracker's change to `shown`.
  std::optional<TurnTracker::Change> step(const ListDelta& d) {
    // A row is dropped if it is listed as removed or as upserted, so an upsert moves a row rather
    // than copying it.
    std::vector<Json> next;
    for (const auto& m : list) {
      bool gone = std::find(d.removed.begin(), d.removed.end(), m["id"]) != d.removed.end();
      for (const auto& u : d.upserted) gone = gone || u.second["id"] == m["id"];
      if (!gone) next.push_back(m);
    }
    // Upserts are inserted in the order given at their index in the resulting list, so ascending
    // indices such as 5 then 7 build the list left to right.
    for (const auto& [index, row] : d.upserted) next.insert(next.begin() + static_cast<std::ptrdiff_t>(index), row);
    for (const auto& a : d.appended)
      for (auto& m : next)
        if (m["id"] == a.id) m[a.field] = m.value(a.field, std::string()) + a.text;
    list = std::move(next);
    auto change = tracker.apply(d);
    if (change) {
      // The merge keeps the first `from` turns already shown and replaces everything after them
      // with the new turns.
      EXPECT_LE(change->from, shown.size());
      Json merged = Json::array();
      for (std::size_t i = 0; i < change->from; ++i) merged.push_back(shown[i]);
      for (const auto& t : change->turns) merged.push_back(t);
      shown = std::move(merged);
    }
    // The check also runs when there is no change, which proves that a silent delta really left
    // the grouping equal.
    EXPECT_EQ(shown, grouped(list));
    return change;
  }

  static ListDelta upsert(std::size_t index, Json row) {
    ListDelta d;
    d.upserted.emplace_back(index, std::move(row));
    return d;
  }

  // The state lives across calls: tracker holds what it has seen, list is the window's rows, shown
  // is the rendered turns.
  TurnTracker tracker;
  std::vector<Json> list;
  Json shown;
};

TEST_F(TrackerTest, AnAnswerStreamingInRegroupsOnlyTheLastTurnAndOnlyWhenItsShapeChanges) {
  // Five rows make three turns, and U3 has no answer yet.
  start({msg("U1", "user"), msg("A1", "assistant"), msg("U2", "user"), msg("A2", "assistant"), msg("U3", "user")});

  // A3 at index 5 joins turn U3, the third turn, so from is 2 and one turn is sent.
  auto asked = step(upsert(5, msg("A3", "assistant", {{"status", "waiting"}})));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->from, 2u) << "the first two turns stay";
  EXPECT_EQ(asked->turns.size(), 1u);

  // Streamed text, rewritten rows and appended pieces, change nothing.
  EXPECT_FALSE(step(upsert(5, msg("A3", "assistant", {{"content", "Hel"}}))));
  ListDelta piece;
  piece.appended.push_back({Json("A3"), "content", "lo"});
  EXPECT_FALSE(step(piece));

  // Reasoning starting to stream in makes the answer a step: once.
  ListDelta thinking;
  thinking.appended.push_back({Json("A3"), "thinkContent", "let me think"});
  // Non-empty thinkContent makes A3 a step as well as the final answer, which changes the turn's
  // shape. Further text does not change it again.
  auto reasoned = step(thinking);
  ASSERT_TRUE(reasoned);
  EXPECT_EQ(reasoned->from, 2u);
  ListDelta more;
  more.appended.push_back({Json("A3"), "thinkContent", " more"});
  EXPECT_FALSE(step(more));

  // A tool step and the next segment of the answer.
  ASSERT_TRUE(step(upsert(6, msg("T3", "tool", {{"toolInvocation", {{"toolCallId", "c"}}}}))));
  ListDelta both;
  both.upserted.emplace_back(5, msg("A3", "assistant", {{"thinkContent", "let me think more"}, {"status", "completed"}}));
  // A4 becomes the final answer and A3 is now an earlier answer that reasoned.
  both.upserted.emplace_back(7, msg("A4", "assistant"));
  auto segment = step(both);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->from, 2u);
}

TEST_F(TrackerTest, RemovalsAndInsertionsAnywhereKeepTheGroupingWhole) {
  // Seven rows make four turns: A0 alone, then U1, U2 and U3 each with one answer.
  start({msg("A0", "assistant"), msg("U1", "user"), msg("A1", "assistant"), msg("U2", "user"), msg("A2", "assistant"),
         msg("U3", "user"), msg("A3", "assistant")});

  // A question deleted in the middle: its answers join the turn before.
  ListDelta del;
  del.removed = {Json("U2")};
  auto merged = step(del);
  ASSERT_TRUE(merged);
  // A2 joins U1's turn, which is turn index 1, so the turns before it stay.
  EXPECT_EQ(merged->from, 1u);

  // Undo puts it back.
  ASSERT_TRUE(step(upsert(3, msg("U2", "user"))));

  // The first question gone: the answers before it and after it make one turn.
  ListDelta first;
  first.removed = {Json("U1")};
  auto head = step(first);
  ASSERT_TRUE(head);
  // A0, A1 and A2 now fall into the first turn, so everything is resent from 0.
  EXPECT_EQ(head->from, 0u);

  // A row that moves (a version shown instead of another) and a role that changes.
  ListDelta swap;
  swap.removed = {Json("A3")};
  swap.upserted.emplace_back(1, msg("U9", "user"));
  ASSERT_TRUE(step(swap));
  // A0 is rewritten as a tool row at the same place, a change of role only.
  ASSERT_TRUE(step(upsert(0, msg("A0", "tool", {{"toolInvocation", {{"toolCallId", "x"}}}}))));

  // Everything removed.
  ListDelta all;
  for (const auto& m : list) all.removed.push_back(m["id"]);
  auto empty = step(all);
  ASSERT_TRUE(empty);
  // Removing every row still gives a change, carrying an empty array of turns.
  EXPECT_EQ(empty->turns, Json::array());
}

}  // namespace
}  // namespace zv::storage
