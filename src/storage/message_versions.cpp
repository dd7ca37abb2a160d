/*
 * Keeps the earlier versions of a chat turn by moving messages between the messages table and the
 * message-versions table, each call inside one store transaction. replaceTail stores the shown
 * messages from an anchor onward as a hidden version record, then puts a new tagged message as the
 * turn's newest version. show does the reverse swap: it hides the current tail, puts back the
 * chosen version's messages with a fresh tag, and deletes that version's record. Both pick the
 * tail by timestamp, not by id, and both refresh the chat's statistics before the transaction
 * ends.
 */
#include "storage/message_versions.hpp"

#include "storage/object_store.hpp"
#include "storage/repository.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"

namespace zv::storage {

namespace {

// Spans the compound index from minKey to maxKey for this chatId, so every message of the chat
// falls inside the range, whatever its timestamp.
Query chatRange(const std::string& chatId) {
  return Query::on("[chatId+timestamp]").between(Json::array({chatId, minKey()}), Json::array({chatId, maxKey()}));
}

double timestampOf(const Json& message) {
  auto it = message.find("timestamp");
  // A missing or non-numeric timestamp reads as 0, so an anchor without one takes in every shown
  // message whose timestamp is 0 or more.
  return it != message.end() && it->is_number() ? it->get<double>() : 0;
}

// The shown messages from `anchor` on, in list order.
std::vector<Json> tailFrom(const std::vector<Json>& shown, const Json& anchor) {
  // The comparison is >=, so a message with exactly the anchor's timestamp joins the tail even if
  // it is listed before the anchor.
  const double from = timestampOf(anchor);
  std::vector<Json> tail;
  for (const auto& m : shown)
    if (timestampOf(m) >= from) tail.push_back(m);
  return tail;
}

std::vector<Json> idsOf(const std::vector<Json>& messages) {
  std::vector<Json> ids;
  // A message without an id contributes a null entry, so the id list stays aligned with the tail.
  for (const auto& m : messages) ids.push_back(m.value("id", Json()));
  return ids;
}

// Each hidden record gets a new uuid as its own key. Only turn and index are stored at top level;
// the tag's count is not.
Json hiddenVersion(const std::string& chatId, const VersionTag& tag, std::vector<Json> messages) {
  return Json{{"id", newUuid()},
              {"chatId", chatId},
              {"turn", tag.turn},
              {"index", tag.index},
              {"messages", std::move(messages)}};
}

}  // namespace

// Accepts a tag only when version is an object with a string turn, integer index and integer
// count, and 1 <= index <= count. For example, {turn:"a", index:3, count:2} yields nullopt, and
// the message then counts as a one-version turn.
std::optional<VersionTag> VersionTag::of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("version");
  if (it == message.end() || !it->is_object()) return std::nullopt;
  const Json& v = *it;
  auto turn = v.find("turn");
  auto index = v.find("index");
  auto count = v.find("count");
  if (turn == v.end() || !turn->is_string() || index == v.end() || !index->is_number_integer() ||
      count == v.end() || !count->is_number_integer())
    return std::nullopt;
  VersionTag tag{turn->get<std::string>(), index->get<int>(), count->get<int>()};
  if (tag.index < 1 || tag.count < tag.index) return std::nullopt;
  return tag;
}

Json VersionTag::toJson() const { return Json{{"turn", turn}, {"index", index}, {"count", count}}; }

Json MessageVersions::replaceTail(const std::string& chatId, const std::string& anchorId, Json next) {
  return store_.transaction([&] {
    auto messages = store_.table(tables::messages);
    auto anchor = messages.get(anchorId);
    // The anchor must exist and belong to this chat. Otherwise nothing is written and the
    // transaction is left by the throw.
    if (!anchor || anchor->value("chatId", Json()) != Json(chatId)) throw VersionError("指定的消息不存在");
    // An untagged anchor starts its own turn as version 1 of 1, with its id as the turn id.
    VersionTag tag = VersionTag::of(*anchor).value_or(VersionTag{anchorId, 1, 1});
    std::vector<Json> tail = tailFrom(messages.toArray(chatRange(chatId)), *anchor);
    // The first time a turn gets a second version its question learns it is the first.
    for (auto& m : tail)
      if (m.value("id", Json()) == Json(anchorId)) m["version"] = tag.toJson();
    auto ids = idsOf(tail);
    store_.table(tables::messageVersions).add(hiddenVersion(chatId, tag, std::move(tail)));
    messages.removeMany(ids);
    // The new message always becomes the last version. For an anchor tagged 2 of 3, next gets
    // index 4, count 4. The hidden copy keeps its old count of 3, which is why show re-tags
    // restored messages.
    next["version"] = VersionTag{tag.turn, tag.count + 1, tag.count + 1}.toJson();
    messages.put(next);
    // Runs inside the transaction, so the statistics see the swapped messages.
    chats_.refreshStatsNow(chatId);
    return next;
  });
}

VersionTag MessageVersions::show(const std::string& chatId, const std::string& turn, int index) {
  return store_.transaction([&] {
    auto messages = store_.table(tables::messages);
    auto versions = store_.table(tables::messageVersions);
    std::vector<Json> shown = messages.toArray(chatRange(chatId));
    const Json* anchor = nullptr;
    std::optional<VersionTag> current;
    // The first shown message tagged with this turn is taken as the turn's start. Its tag gives
    // the currently shown index and the count.
    for (const auto& m : shown) {
      auto tag = VersionTag::of(m);
      if (tag && tag->turn == turn) {
        anchor = &m;
        current = tag;
        break;
      }
    }
    if (!anchor) throw VersionError("版本不存在");
    // Asking for the version already shown returns at once and writes nothing.
    if (current->index == index) return *current;
    std::optional<Json> target;
    for (auto& v : versions.toArray(Query::on("turn").equals(turn)))
      if (v.value("chatId", Json()) == Json(chatId) && v.value("index", 0) == index) target = std::move(v);
    if (!target || !(*target)["messages"].is_array()) throw VersionError("版本不存在");

    std::vector<Json> tail = tailFrom(shown, *anchor);
    auto ids = idsOf(tail);
    // The shown tail is hidden under its current tag, so its index becomes available to a later
    // show.
    versions.add(hiddenVersion(chatId, *current, std::move(tail)));
    messages.removeMany(ids);
    // The count comes from the shown tag, which replaceTail keeps up to date. The stored version
    // may carry an older, smaller count.
    VersionTag now{turn, index, current->count};
    std::vector<Json> back((*target)["messages"].begin(), (*target)["messages"].end());
    for (auto& m : back) {
      auto tag = VersionTag::of(m);
      if (tag && tag->turn == turn) m["version"] = now.toJson();  // the count may have grown since
    }
    messages.putMany(std::move(back));
    // The restored version's record is deleted, because its messages are now the shown ones.
    versions.remove((*target)["id"]);
    chats_.refreshStatsNow(chatId);
    return now;
  });
}

std::vector<Json> MessageVersions::hiddenOf(const std::string& chatId) {
  // Filters on chatId only, so hidden versions of every turn in the chat are returned together.
  return store_.table(tables::messageVersions).toArray(Query::on("chatId").equals(chatId));
}

}  // namespace zv::storage
