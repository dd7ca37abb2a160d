/*
 * Groups message rows into conversation turns and keeps that grouping current for one live list.
 * Each row is reduced to a TurnRow (id, role, and reasoning and tool-call flags), which can also
 * travel as two bytes plus the id. `groupTurns` walks TurnRows from a turn start, and `turnsJson`
 * turns the result into id lists. `TurnTracker` holds the reduced rows and each turn's start.
 * `apply` updates the rows from a ListDelta and notes the lowest position that changed, and
 * `regroupFrom` then rebuilds only the turns from the one before that position on.
 */
#include "storage/turns.hpp"

#include <algorithm>
#include <unordered_set>

#include "storage/live_list.hpp"

namespace zv::storage {

namespace {

// Non-string ids are compared by their JSON text, so a numeric 7 and the string "7" become the
// same key.
std::string idText(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Means "nothing changed yet". As the largest size_t, any real position wins std::min against it.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

TurnRow turnRowOf(const Json& row) {
  TurnRow out;
  // A non-object gives an Other row with an empty id.
  if (!row.is_object()) return out;
  out.id = idText(row.value("id", Json()));
  auto role = row.find("role");
  if (role != row.end() && role->is_string()) {
    const auto& name = role->get_ref<const std::string&>();
    // Any other role, and a missing or non-string one, stays Other.
    if (name == "user") out.role = TurnRow::Role::User;
    else if (name == "assistant") out.role = TurnRow::Role::Assistant;
    else if (name == "tool") out.role = TurnRow::Role::Tool;
  }
  auto think = row.find("thinkContent");
  // An empty thinkContent does not count as reasoning.
  out.reasoning = think != row.end() && think->is_string() && !think->get_ref<const std::string&>().empty();
  auto tool = row.find("toolInvocation");
  // Any non-null toolInvocation counts, whatever its shape.
  out.toolCall = tool != row.end() && !tool->is_null();
  return out;
}

// Role and flags in two bytes, then the id.
std::string turnRowSummary(const Json& row) {
  TurnRow r = turnRowOf(row);
  std::string out;
  out.reserve(2 + r.id.size());
  // The role is written as a digit in enum order, and the flags as reasoning 1 plus tool call 2.
  // An assistant row with both gives "13" followed by the id.
  out += static_cast<char>('0' + static_cast<int>(r.role));
  out += static_cast<char>('0' + (r.reasoning ? 1 : 0) + (r.toolCall ? 2 : 0));
  out += r.id;
  return out;
}

TurnRow turnRowFromSummary(std::string summary) {
  TurnRow r;
  // Input shorter than two bytes yields an Other row with an empty id.
  if (summary.size() < 2) return r;
  int role = summary[0] - '0';
  int flags = summary[1] - '0';
  // An out-of-range role digit leaves the role Other. Flag bits other than 1 and 2 are ignored.
  if (role >= 0 && role <= static_cast<int>(TurnRow::Role::Other)) r.role = static_cast<TurnRow::Role>(role);
  r.reasoning = (flags & 1) != 0;
  r.toolCall = (flags & 2) != 0;
  summary.erase(0, 2);
  r.id = std::move(summary);
  return r;
}

std::vector<MessageTurn> groupTurns(const std::vector<TurnRow>& rows, std::size_t from) {
  std::vector<MessageTurn> turns;
  std::optional<MessageTurn> current;
  // Ends the open turn at `end`, and does nothing when no turn is open.
  auto close = [&](std::size_t end) {
    if (!current) return;
    current->end = end;
    // An answer that reasoned shows its reasoning among the steps as well.
    if (current->finalAssistant && rows[*current->finalAssistant].reasoning) current->steps.push_back(*current->finalAssistant);
    turns.push_back(std::move(*current));
    current.reset();
  };
  for (std::size_t i = from; i < rows.size(); ++i) {
    const TurnRow& row = rows[i];
    if (row.role == TurnRow::Role::User) {
      close(i);
      // A user row always starts a new turn, with itself as the question.
      current = MessageTurn{i, i, i, {}, std::nullopt};
      continue;
    }
    // Rows before the first user message form a turn without a question, whose id is its first
    // row's.
    if (!current) current = MessageTurn{i, i, std::nullopt, {}, std::nullopt};
    if (row.role == TurnRow::Role::Tool) {
      current->steps.push_back(i);
    } else if (row.role == TurnRow::Role::Assistant) {
      // An earlier answer of the turn is a step when it reasoned or called a tool; a plain one
      // was only a segment before the last and is not shown.
      if (current->finalAssistant) {
        const TurnRow& before = rows[*current->finalAssistant];
        if (before.reasoning || before.toolCall) current->steps.push_back(*current->finalAssistant);
      }
      // The latest assistant row is the final answer. For rows [user, assistant with reasoning],
      // the turn has steps [1] and final 1.
      current->finalAssistant = i;
    }
  }
  // The last turn runs to the end of the list.
  close(rows.size());
  return turns;
}

Json turnsJson(const std::vector<MessageTurn>& turns, const std::vector<TurnRow>& rows) {
  Json out = Json::array();
  for (const auto& t : turns) {
    Json turn = Json::object();
    // The turn's id is its first row's, which is the question when the turn has one.
    turn["id"] = rows[t.start].id;
    if (t.userMessage) turn["userMessageId"] = rows[*t.userMessage].id;
    Json steps = Json::array();
    for (auto i : t.steps) steps.push_back(rows[i].id);
    turn["stepIds"] = std::move(steps);
    Json all = Json::array();
    // messageIds lists every row of the turn, including plain assistant segments that are not
    // steps.
    for (auto i = t.start; i < t.end; ++i) all.push_back(rows[i].id);
    turn["messageIds"] = std::move(all);
    if (t.finalAssistant) turn["finalAssistantId"] = rows[*t.finalAssistant].id;
    out.push_back(std::move(turn));
  }
  return out;
}

Json TurnTracker::reset(std::vector<TurnRow> rows) {
  rows_ = std::move(rows);
  // With `starts_` emptied, regroupFrom(0) keeps no turn and rebuilds them all.
  starts_.clear();
  return regroupFrom(0).turns;
}

std::optional<TurnTracker::Change> TurnTracker::apply(const ListDelta& delta) {
  if (delta.reset) {
    std::vector<TurnRow> rows;
    rows.reserve(delta.rows.size());
    for (const auto& row : delta.rows) rows.push_back(turnRowOf(row));
    return Change{0, reset(std::move(rows))};
  }
  std::size_t changedAt = kNone;
  auto changed = [&](std::size_t at) { changedAt = std::min(changedAt, at); };
  // Rows that go out as text come as their records: what a turn reads of a row (id, role,
  // reasoning, tool call) is the same in the record.
  std::vector<std::pair<std::size_t, TurnRow>> upserted;
  upserted.reserve(delta.upserted.size() + delta.upsertedRecords.size());
  for (const auto& [index, row] : delta.upserted) upserted.emplace_back(index, turnRowOf(row));
  for (const auto& [index, record] : delta.upsertedRecords)
    upserted.emplace_back(index, record ? turnRowOf(*record) : TurnRow{});
  // The delta is in place when nothing is removed and each upsert hits an existing position that
  // already holds the same id, so only a row's role or flags can differ.
  bool inPlace = delta.removed.empty() && std::all_of(upserted.begin(), upserted.end(), [&](const auto& u) {
                   return u.first < rows_.size() && rows_[u.first].id == u.second.id;
                 });
  if (inPlace) {
    // Rows rewritten where they stand (a streamed answer): only a change of what they are counts.
    for (auto& [index, now] : upserted) {
      // A streamed piece that leaves role and flags as they were compares equal and marks nothing.
      if (now == rows_[index]) continue;
      rows_[index] = std::move(now);
      changed(index);
    }
  } else {
    std::unordered_set<std::string> gone;
    for (const auto& id : delta.removed) gone.insert(idText(id));
    // Upserted ids leave their old place first, so a moved row is not kept twice.
    for (const auto& u : upserted) gone.insert(u.second.id);
    std::vector<TurnRow> next;
    next.reserve(rows_.size() + upserted.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (gone.count(rows_[i].id)) {
        // A removed row marks its old position. Rows before it keep their places, so the lowest
        // mark is still a correct place to start.
        changed(i);
      } else {
        next.push_back(std::move(rows_[i]));
      }
    }
    // Inserting in ascending index order makes each index refer to the final list, and an index
    // past the end appends. With rows [a,b,c], an upsert of d at 1 gives [a,d,b,c] and marks 1.
    std::stable_sort(upserted.begin(), upserted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, row] : upserted) {
      std::size_t at = std::min(index, next.size());
      next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
      changed(at);
    }
    rows_ = std::move(next);
  }
  // Reasoning that starts streaming into an answer makes it a step.
  for (const auto& a : delta.appended) {
    // Only non-empty reasoning text can change the grouping. Content pieces never do.
    if (a.field != "thinkContent" || a.text.empty()) continue;
    std::string id = idText(a.id);
    // The search runs from the end and stops at the first row with that id.
    for (std::size_t i = rows_.size(); i-- > 0;) {
      if (rows_[i].id != id) continue;
      if (!rows_[i].reasoning) {
        rows_[i].reasoning = true;
        changed(i);
      }
      break;
    }
  }
  if (changedAt == kNone) return std::nullopt;
  return regroupFrom(changedAt);
}

TurnTracker::Change TurnTracker::regroupFrom(std::size_t changedAt) {
  // Turns that start before the change stay, except the last of them: it may run into it.
  auto first = std::lower_bound(starts_.begin(), starts_.end(), changedAt);
  std::size_t keep = static_cast<std::size_t>(first - starts_.begin());
  if (keep > 0) --keep;
  // A `keep` of 0 restarts at position 0, which also covers an empty `starts_`.
  std::size_t from = keep == 0 ? 0 : starts_[keep];
  starts_.resize(keep);
  auto turns = groupTurns(rows_, from);
  // `starts_` again lists every turn's start, in order, which lower_bound relies on.
  for (const auto& t : turns) starts_.push_back(t.start);
  return Change{keep, turnsJson(turns, rows_)};
}

}  // namespace zv::storage
