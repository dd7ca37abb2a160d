#pragma once
// A conversation's turns: the user's question, the agent steps (tool calls, reasoning) and
// the final answer. The grouping is made here from what each message row is (role,
// reasoning, tool call) and goes to the window with the rows of its live list, so the page
// only shows it.
//
// `TurnTracker` follows one message subscription: it keeps a few bytes a row and, for
// each change of the list, says from which turn the grouping changed. A streamed piece of
// text changes none.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zv::storage {

struct ListDelta;

// What the grouping reads of a message row.
struct TurnRow {
  enum class Role : char { User, Assistant, Tool, Other };
  std::string id;
  Role role = Role::Other;
  bool reasoning = false;  // non-empty `thinkContent`
  bool toolCall = false;   // a `toolInvocation`
  bool operator==(const TurnRow&) const = default;
};

TurnRow turnRowOf(const Json& row);
// The same as a few bytes (a live list keeps these while it reads a whole list as text).
std::string turnRowSummary(const Json& row);
TurnRow turnRowFromSummary(std::string summary);

// Positions in the row list. A turn covers the rows from `start` up to the next turn's start.
struct MessageTurn {
  std::size_t start = 0;
  std::size_t end = 0;  // one past its last row
  std::optional<std::size_t> userMessage;
  std::vector<std::size_t> steps;
  std::optional<std::size_t> finalAssistant;
};

// Turns of `rows` from position `from`, which must start a turn (0, or a user message).
std::vector<MessageTurn> groupTurns(const std::vector<TurnRow>& rows, std::size_t from = 0);

// The wire form: `{ id, userMessageId?, stepIds, messageIds, finalAssistantId? }` each.
Json turnsJson(const std::vector<MessageTurn>& turns, const std::vector<TurnRow>& rows);

// The grouping of one live message list, brought up to date delta by delta.
class TurnTracker {
 public:
  // What changed: the turns from index `from` on replace the window's turns from there.
  struct Change {
    std::size_t from = 0;
    Json turns;
  };

  // A whole list (or a first screen of it): all of its turns.
  Json reset(std::vector<TurnRow> rows);
  // A delta applied to the list; nothing when the grouping stays as it was.
  std::optional<Change> apply(const ListDelta& delta);

 private:
  // Groups again from the first turn that can hold position `changedAt`.
  Change regroupFrom(std::size_t changedAt);

  std::vector<TurnRow> rows_;
  std::vector<std::size_t> starts_;  // each turn's first position
};

}  // namespace zv::storage
