/*
 * Backfills `firstQuestion` on chats that have neither a title nor one, inside a single store
 * transaction, and returns how many chats were written. Each chat's messages are read through the
 * [chatId+timestamp] index between the minimum and maximum keys, so they arrive in timestamp
 * order.
 */
#include "storage/untitled_chats.hpp"

#include <string>

#include "storage/object_store.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"

namespace zv::storage {

namespace {

// True when the field is missing, is not a string, or holds only blank text.
bool blankField(const Json& record, const char* field) {
  auto it = record.find(field);
  return it == record.end() || !it->is_string() || isBlank(it->get_ref<const std::string&>());
}

}  // namespace

std::size_t fillFirstQuestions(ObjectStore& store) {
  return store.transaction([&] {
    auto chats = store.table(tables::chats);
    auto messages = store.table(tables::messages);
    std::size_t filled = 0;
    for (const auto& chat : chats.all()) {
      if (!blankField(chat, "short") || !blankField(chat, "firstQuestion")) continue;
      const Json id = chat.value("id", Json());
      if (!id.is_string()) continue;
      auto shown = messages.toArray(
          Query::on("[chatId+timestamp]").between(Json::array({id, minKey()}), Json::array({id, maxKey()})));
      for (const auto& m : shown) {
        if (m.value("role", Json()) != "user") continue;
        std::string text = firstQuestionText(m.value("content", Json()));
        if (!text.empty()) {
          chats.update(id, Json{{"firstQuestion", text}});
          ++filled;
        }
        // Only the earliest user message counts: when its text is empty the chat stays unfilled
        // rather than trying a later one.
        break;
      }
    }
    return filled;
  });
}

}  // namespace zv::storage
