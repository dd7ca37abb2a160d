/*
 * Registers the storage subsystem's bridge methods on an Rpc. Each handler checks its params,
 * calls into StorageServices (chat data, message data, defaults, images, image cache) and answers
 * with JSON, a success value or a Failure. Live-list subscriptions are the one stateful part. A
 * shared Subscriptions map keeps each LiveList alive under a numeric id until its client
 * unsubscribes or disconnects. Each list's observer writes deltas and whole-list reads as
 * notification text straight into the outgoing frame, and after a send of a megabyte or more it
 * asks glibc to return free heap pages. Image bytes travel as base64 in params and results.
 */
#include "storage/storage_rpc.hpp"

#include <map>
#include <memory>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "storage/storage.hpp"
#include "storage/text.hpp"
#include "storage/turns.hpp"
#include "util/fields.hpp"
#include "util/json_size.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::storage {

namespace {

const log::Logger logger("StorageBridge");

// Reads the image id. A missing, fractional or string id is refused with InvalidParams, which the
// image handlers rethrow rather than turning into a Failure.
std::int64_t imageId(const Json& params) {
  auto it = params.find("id");
  if (it == params.end() || !it->is_number_integer()) throw InvalidParams("\"id\" must be an integer");
  return it->get<std::int64_t>();
}

// The type each chat field a window may set must have. A value of another type is refused
// with the field's name instead of being stored (null still means "leave it").
void checkChatFields(const Json& fields) {
  // One rule per field: the test a present, non-null value must pass, and the words naming the
  // expected type in the error.
  struct Rule {
    const char* name;
    bool (*ok)(const Json&);
    const char* what;
  };
  static const Rule rules[] = {
      {"short", [](const Json& v) { return v.is_string(); }, "a string"},
      {"lastMsgPreview", [](const Json& v) { return v.is_string(); }, "a string"},
      {"messageCount", [](const Json& v) { return v.is_number(); }, "a number"},
      {"pinned", [](const Json& v) { return v.is_boolean(); }, "true or false"},
      {"systemPrompt", [](const Json& v) { return v.is_string(); }, "a string"},
      {"historyMsgCount", [](const Json& v) { return v.is_number(); }, "a number"},
      {"temperature", [](const Json& v) { return v.is_number(); }, "a number"},
      {"maxTokens", [](const Json& v) { return v.is_number(); }, "a number"},
      {"topP", [](const Json& v) { return v.is_number(); }, "a number"},
      {"frequencyPenalty", [](const Json& v) { return v.is_number(); }, "a number"},
      {"memoryTable", [](const Json& v) { return v.is_array(); }, "a list"},
      {"model", [](const Json& v) { return v.is_string(); }, "a string"},
      {"provider", [](const Json& v) { return v.is_string(); }, "a string"},
      {"reasoningStrength", [](const Json& v) { return v.is_string(); }, "a string"},
  };
  // Fields not listed here pass unchecked, and the first failing rule in table order decides the
  // error. Example: {"pinned":1} gives "pinned" must be true or false.
  for (const auto& rule : rules) {
    auto it = fields.find(rule.name);
    if (it == fields.end() || it->is_null()) continue;
    if (!rule.ok(*it)) throw InvalidParams(std::string("\"") + rule.name + "\" must be " + rule.what);
  }
}

// get_binary throws a type error for a value that is not binary, so this only suits values known
// to hold bytes.
std::string bytesOf(const Json& v) {
  const auto& b = v.get_binary();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Only a decode failure is rewritten, so a missing or non-text "data" keeps requireText's own
// error. Handlers call this before their try blocks, so a bad payload reaches the caller as
// InvalidParams, not as a Failure.
std::string decodeData(const Json& params) {
  std::string data = requireText(params, "data");
  try {
    return base64Decode(data);
  } catch (const std::exception&) {
    throw InvalidParams("\"data\" must be base64");
  }
}

// An image record for the interface: bytes are not sent, only whether there are any.
Json describeImage(const Json& record) {
  Json out = Json::object();
  // Every binary member, whatever its key, collapses into the single hasBlob flag. A record with
  // no binary member gets no hasBlob key at all.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.value().is_binary()) {
      out["hasBlob"] = true;
    } else {
      out[it.key()] = it.value();
    }
  }
  return out;
}

// The params of a delta as JSON text, each row written straight from its record into the
// frame: a finished answer of megabytes is then held once more, as that frame, not four times.
// `grouping` (a message list's turns): goes with the rows it groups, and only when it changed.
void writeDeltaParams(std::string& out, std::uint64_t subscription, const ListDelta& d,
                      const std::optional<TurnTracker::Change>& grouping) {
  // The frame is built by hand. Each path closes this opening brace itself, which is why the reset
  // path returns right after its own '}'.
  out += R"({"subscription":)";
  out += std::to_string(subscription);
  auto writeList = [&](const std::vector<Json>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      appendJson(out, items[i]);
    }
    out += ']';
  };
  // A reset replaces the whole list: removed, upserted and appended are not written, and turns go
  // without turnsFrom.
  if (d.reset) {
    out += R"(,"reset":true)";
    if (d.partial) out += R"(,"partial":true)";
    out += R"(,"rows":)";
    writeList(d.rows);
    if (grouping) {
      out += R"(,"turns":)";
      appendJson(out, grouping->turns);
    }
    out += '}';
    return;
  }
  out += R"(,"removed":)";
  writeList(d.removed);
  // An incremental delta always carries upserted, even as an empty list, while appended is written
  // only when it has entries.
  out += R"(,"upserted":[)";
  bool first = true;
  // Writes one {"index":…,"row":…} entry. writeRow fills in the row, so JSON rows and records
  // share the comma handling kept in first.
  auto upsert = [&](std::size_t index, const auto& writeRow) {
    if (!first) out += ',';
    first = false;
    out += R"({"index":)";
    out += std::to_string(index);
    out += R"(,"row":)";
    writeRow();
    out += '}';
  };
  // Rows already held as JSON go first, then records written by the delta's own writeRow. The list
  // is in that order, not sorted by index.
  for (const auto& [index, row] : d.upserted) upsert(index, [&] { appendJson(out, row); });
  for (const auto& [index, record] : d.upsertedRecords) upsert(index, [&] { d.writeRow(record, out); });
  out += ']';
  if (!d.appended.empty()) {
    out += R"(,"appended":[)";
    for (std::size_t i = 0; i < d.appended.size(); ++i) {
      const auto& a = d.appended[i];
      if (i) out += ',';
      out += R"({"id":)";
      if (a.id.is_string()) {
        appendJsonString(out, a.id.get_ref<const std::string&>());
      } else {
        appendJson(out, a.id);
      }
      out += R"(,"field":)";
      appendJsonString(out, a.field);
      out += R"(,"text":)";
      appendJsonString(out, a.text);
      out += '}';
    }
    out += ']';
  }
  // The grouping's from position goes with its turns, so the client knows where the changed turns
  // begin.
  if (grouping) {
    out += R"(,"turnsFrom":)";
    out += std::to_string(grouping->from);
    out += R"(,"turns":)";
    appendJson(out, grouping->turns);
  }
  out += '}';
}

// About how long writeDeltaParams makes the text (enough that a large row is written
// without the frame growing, and so copied, on the way).
std::size_t deltaSize(const ListDelta& d) {
  // 128 bytes cover the fixed keys and the subscription id, and each upserted entry or appended
  // piece adds an allowance for its wrapper. Example: one 1,000,000-byte appended text with a
  // 7-byte field gives 128 + 1,000,071 = 1,000,199, plus 62,512 for escapes, so 1,062,711.
  std::size_t size = 128;
  for (const auto& row : d.rows) size += approxBytes(row);
  for (const auto& id : d.removed) size += approxBytes(id);
  for (const auto& [index, row] : d.upserted) size += approxBytes(row) + 32;
  // An empty record handle is counted as 2 bytes.
  for (const auto& [index, record] : d.upsertedRecords) size += (record ? approxBytes(*record) : 2) + 32;
  for (const auto& a : d.appended) size += a.text.size() + a.field.size() + 64;
  return size + size / 16;  // escapes
}

// A whole list this long leaves megabytes of freed text behind once it has gone out.
constexpr std::size_t kReleaseHeapAfterBytes = 1 << 20;

// Hands heap pages nothing uses any more back to the system, so that an opened chat costs
// what it keeps, not what reading it took.
void releaseFreeHeap() {
#if defined(__GLIBC__)
  // malloc_trim(0) keeps no spare padding at the heap top. On other C libraries this function does
  // nothing.
  malloc_trim(0);
#endif
}

// Live lists by subscription id, each tagged with the client that opened it. Ids come from next,
// which starts at 1 and only grows, so chat and message subscriptions never share an id.
struct Subscriptions {
  struct Entry {
    ClientId client;
    std::unique_ptr<LiveList> list;
  };
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;

  // erase returns the following iterator, so the loop only advances through it. Erasing an entry
  // destroys its LiveList.
  void dropClient(ClientId client) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = it->second.client == client ? entries.erase(it) : std::next(it);
    }
  }
};

}  // namespace

void registerStorageMethods(Rpc& rpc, Loop& loop, StorageServices& s) {
  // The disconnect hook, subscribe and unsubscribe each hold a copy of this pointer, so the map
  // lives on after this call returns.
  auto subs = std::make_shared<Subscriptions>();
  // A disconnecting client's lists are destroyed, so no list stays open for a client that is gone.
  rpc.onDisconnect([subs](ClientId client) { subs->dropClient(client); });

  // ---- Chats ----
  rpc.add("chats.create", [&s](const Json& p, const CallContext&) -> Json {
    // Type checks run before anything is created, so one bad field fails the whole call. Every
    // handler holds s by reference, so the StorageServices must outlive the Rpc's handlers.
    checkChatFields(p);
    std::optional<Json> history;
    // historyMsgCount is passed on as the number given. Absent or null means none.
    if (p.contains("historyMsgCount") && !p["historyMsgCount"].is_null()) history = p["historyMsgCount"];
    // A missing title becomes the empty string, while model and provider stay optional.
    return s.chatData.createChat(optionalText(p, "title").value_or(""), history, optionalText(p, "model"),
                                 optionalText(p, "provider"));
  });
  rpc.add("chats.list", [&s](const Json&, const CallContext&) -> Json {
    return s.chatData.loadAllChats();
  });
  rpc.add("chats.get", [&s](const Json& p, const CallContext&) -> Json {
    return s.chatData.getChat(requireText(p, "id"));
  });
  rpc.add("chats.exists", [&s](const Json& p, const CallContext&) -> Json {
    return s.chatData.chatExists(requireText(p, "id"));
  });
  rpc.add("chats.info", [&s](const Json& p, const CallContext&) -> Json {
    return s.chatData.getChatInfo(requireText(p, "id"));
  });
  rpc.add("chats.update", [&s](const Json& p, const CallContext&) -> Json {
    auto changes = p.find("changes");
    // The changes object gets the same type checks as create's fields before updateChat sees it.
    if (changes == p.end() || !changes->is_object()) throw InvalidParams("\"changes\" must be an object");
    checkChatFields(*changes);
    return s.chatData.updateChat(requireText(p, "id"), *changes);
  });
  rpc.add("chats.delete", [&s](const Json& p, const CallContext&) -> Json {
    return s.chatData.deleteChat(requireText(p, "id"));
  });
  rpc.add("chats.nextActive", [&s](const Json& p, const CallContext&) -> Json {
    return s.chatData.findNextActiveChat(requireText(p, "id"));
  });
  rpc.add("chats.search", [&s](const Json& p, const CallContext&) -> Json {
    SearchOptions options;
    // A limit that is a non-integer number is converted to int by get<int>. Values of any other
    // type are ignored, leaving the option's default.
    if (p.contains("limit") && p["limit"].is_number()) options.limit = p["limit"].get<int>();
    if (p.contains("includeMessages") && p["includeMessages"].is_boolean()) {
      options.includeMessages = p["includeMessages"].get<bool>();
    }
    // InvalidParams still reaches the caller as an error. Any other failure is logged and answered
    // as a well-formed empty result, with searchTime 0 and the message in "error".
    try {
      return s.chatData.searchChats(optionalText(p, "query").value_or(""), options);
    } catch (const InvalidParams&) {
      throw;
    } catch (const std::exception& e) {
      logger.error("chats.search failed:", e);
      return Json{{"results", Json::array()}, {"stats", {{"searchTime", 0}}}, {"error", e.what()}};
    }
  });

  // ---- Live lists ----
  // `withTurns`: a message list, whose turn grouping goes out with its rows.
  auto subscribe = [&rpc, &loop, subs](ClientId client, const char* notification, bool withTurns,
                                const std::function<std::unique_ptr<LiveList>(ListObserver)>& make) {
    // The id is taken before the list is made because the observer closures below carry it. bridge
    // and appLoop are raw pointers, so the Rpc and the Loop must outlive every live list.
    std::uint64_t id = subs->next++;
    Rpc* bridge = &rpc;
    std::string method = notification;
    Loop* appLoop = &loop;
    // Only message lists track turns. The delta and whole-list callbacks share one tracker, so a
    // reset and the deltas after it update the same grouping.
    std::shared_ptr<TurnTracker> turns = withTurns ? std::make_shared<TurnTracker>() : nullptr;
    ListObserver observer;
    observer.rowsAsText = true;
    observer.delta = [bridge, client, id, method, turns, appLoop](const ListDelta& d) {
      // The tracker takes in every delta, even when it yields no change to send. Chat lists skip
      // it.
      auto grouping = turns ? turns->apply(d) : std::nullopt;
      // The estimate both reserves the frame and decides whether heap trimming follows.
      std::size_t size = deltaSize(d);
      bridge->notifyClientWith(client, method, size, [&](std::string& out) { writeDeltaParams(out, id, d, grouping); });
      // A finished long answer leaves its freed texts behind once it has gone out.
      if (size < kReleaseHeapAfterBytes) return;
      // The trim is queued behind this client's send when the bridge accepts that, and otherwise
      // posted to the loop. Either way it runs later, not while the frame is still held.
      if (!bridge->afterSent(client, releaseFreeHeap)) appLoop->post(releaseFreeHeap);
    };
    if (turns) observer.rowSummary = turnRowSummary;
    // A whole list is written out as text as it is read, never held as objects.
    observer.wholeListText = [bridge, client, id, method, appLoop, turns](std::string rowsJson,
                                                                          std::vector<std::string> summaries) {
      // rowsJson is already a JSON array text and goes into the params unparsed.
      std::string params = R"({"subscription":)" + std::to_string(id) + R"(,"reset":true,"rows":)";
      params += rowsJson;
      // Swapping with an empty string frees rowsJson's buffer now, not when the lambda ends, so
      // the list text is not held twice while the turns are built and sent.
      std::string().swap(rowsJson);
      if (turns) {
        std::vector<TurnRow> rows;
        rows.reserve(summaries.size());
        // Summaries are moved into TurnRows, and their vector's storage is then released the same
        // way.
        for (auto& summary : summaries) rows.push_back(turnRowFromSummary(std::move(summary)));
        std::vector<std::string>().swap(summaries);
        params += R"(,"turns":)";
        // reset rebuilds the grouping from these rows, so the deltas that follow are grouped
        // against this list.
        params += dumpJson(turns->reset(std::move(rows)));
      }
      params += '}';
      bridge->notifyClientText(client, method, params);
      // Here the actual text size, not an estimate, decides the trim.
      if (params.size() < kReleaseHeapAfterBytes) return;
      // params is emptied before the trim is scheduled, so its own buffer is among the pages that
      // can be returned.
      std::string().swap(params);
      if (!bridge->afterSent(client, releaseFreeHeap)) appLoop->post(releaseFreeHeap);
    };
    observer.error = [bridge, client, id, method](const Error& e) {
      // A list error goes out as a notification on the list's method, tagged with the subscription
      // id. It is not a reply to any call.
      bridge->notifyClient(client, method, Json{{"subscription", id}, {"error", e.message}});
    };
    // The whole list waits until the first screen has left the socket: read on the same
    // thread, it would otherwise hold the first screen back for as long as it takes.
    observer.afterFirstScreen = [bridge, client, appLoop](std::function<void()> rest) {
      if (!bridge->afterSent(client, rest)) appLoop->post(std::move(rest));
    };
    // When make returns null, no entry is stored, yet the reply still carries the id, and
    // unsubscribing it later does nothing.
    auto list = make(observer);
    if (list) {
      // Only this entry owns the list. Erasing it, by unsubscribe or disconnect, ends the list.
      subs->entries[id] = Subscriptions::Entry{client, std::move(list)};
    }
    return success({{"subscription", id}});
  };
  rpc.add("chats.subscribe", [&s, subscribe](const Json&, const CallContext& ctx) {
    return subscribe(ctx.client, "chats.changed", false, [&s](ListObserver o) { return s.chatData.subscribeChats(std::move(o)); });
  });
  rpc.add("messages.subscribe", [&s, subscribe](const Json& p, const CallContext& ctx) {
    std::string chatId = optionalText(p, "chatId").value_or("");
    return subscribe(ctx.client, "messages.changed", true, [&s, chatId](ListObserver o) {
      return s.messageData.subscribeChatMessages(chatId, std::move(o));
    });
  });
  // One handler serves both kinds of list, since ids come from one counter.
  auto unsubscribe = [subs](const Json& p, const CallContext& ctx) {
    auto it = p.find("subscription");
    // Only a non-negative integer id is accepted.
    if (it == p.end() || !it->is_number_unsigned()) throw InvalidParams("\"subscription\" must be a number");
    auto entry = subs->entries.find(it->get<std::uint64_t>());
    // Unknown ids and other clients' ids are ignored and still answered with success. A client
    // cannot end another's list, nor learn from the reply whether an id exists.
    if (entry != subs->entries.end() && entry->second.client == ctx.client) subs->entries.erase(entry);
    return success();
  };
  rpc.add("chats.unsubscribe", unsubscribe);
  rpc.add("messages.unsubscribe", unsubscribe);

  // ---- Messages ----
  rpc.add("messages.list", [&s](const Json& p, const CallContext&) -> Json {
    return s.messageData.getChatMessages(requireText(p, "chatId"));
  });
  rpc.add("messages.byChats", [&s](const Json& p, const CallContext&) -> Json {
    auto ids = p.find("chatIds");
    if (ids == p.end() || !ids->is_array()) throw InvalidParams("\"chatIds\" must be a list");
    std::vector<std::string> list;
    for (const auto& id : *ids) {
      // The first non-string id fails the whole call before any lookup.
      if (!id.is_string()) throw InvalidParams("\"chatIds\" must hold strings");
      list.push_back(id.get<std::string>());
    }
    return s.messageData.getMessagesByChatIds(list);
  });
  rpc.add("messages.get", [&s](const Json& p, const CallContext&) -> Json {
    return s.messageData.getMessage(requireText(p, "id"));
  });
  rpc.add("messages.delete", [&s](const Json& p, const CallContext&) -> Json {
    return s.messageData.deleteMessage(requireText(p, "id"));
  });

  // ---- Chat defaults ----
  rpc.add("chatDefaults.get", [&s](const Json&, const CallContext&) {
    return success({{"defaults", s.defaults.state()}});
  });
  rpc.add("chatDefaults.set", [&s](const Json& p, const CallContext&) {
    auto values = p.find("defaults");
    if (values == p.end() || !values->is_object()) throw InvalidParams("\"defaults\" must be an object");
    // The reply carries the defaults as they stand after setting, not just the values sent.
    s.defaults.setDefaults(*values);
    return success({{"defaults", s.defaults.state()}});
  });

  // ---- Images ----
  rpc.add("images.add", [&s](const Json& p, const CallContext&) -> Json {
    // Decoding sits outside the try, so a bad payload stays InvalidParams instead of becoming a
    // Failure.
    std::string bytes = decodeData(p);
    try {
      auto id = s.images.data.addImage(optionalText(p, "name").value_or(""), optionalText(p, "mimeType").value_or(""),
                                       bytes);
      return success({{"id", id}});
    } catch (const std::exception& e) {
      return Failure::withDetail("添加图片失败", e.what());
    }
  });
  rpc.add("images.delete", [&s](const Json& p, const CallContext&) -> Json {
    try {
      s.images.data.deleteImage(imageId(p));
      return success();
    } catch (const InvalidParams&) {
      throw;
    } catch (const std::exception& e) {
      return Failure::withDetail("删除图片失败", e.what());
    }
  });
  rpc.add("images.url", [&s](const Json& p, const CallContext&) -> Json {
    try {
      auto url = s.images.data.getBlobUrl(imageId(p));
      return success({{"url", url ? Json(*url) : Json(nullptr)}});
    } catch (const InvalidParams&) {
      throw;
    } catch (const std::exception& e) {
      return Failure::withDetail("获取图片 URL 失败", e.what());
    }
  });
  rpc.add("images.filePath", [&s](const Json& p, const CallContext&) -> Json {
    // No try here: a storage exception goes to the Rpc as it is.
    auto path = s.images.data.getImageFilePath(imageId(p));
    return success({{"path", path ? Json(*path) : Json(nullptr)}});
  });
  rpc.add("images.get", [&s](const Json& p, const CallContext&) -> Json {
    try {
      auto record = s.images.data.findById(imageId(p));
      return success({{"image", record ? describeImage(*record) : Json(nullptr)}});
    } catch (const InvalidParams&) {
      throw;
    } catch (const std::exception& e) {
      return Failure::withDetail("获取图片记录失败", e.what());
    }
  });
  rpc.add("images.read", [&s](const Json& p, const CallContext&) -> Json {
    try {
      auto image = s.images.data.readImage(imageId(p));
      // A missing image answers with data null and no mimeType.
      if (!image) return success({{"data", nullptr}});
      return success({{"mimeType", image->mimeType}, {"data", base64Encode(image->bytes)}});
    } catch (const InvalidParams&) {
      throw;
    } catch (const std::exception& e) {
      return Failure::withDetail("读取图片失败", e.what());
    }
  });
  rpc.add("images.openPath", [&s](const Json& p, const CallContext&) -> Json {
    // The id is read outside the try, so a bad id reaches the caller as InvalidParams. The catch
    // below, which takes every std::exception, never sees it.
    auto id = imageId(p);
    try {
      // A stored file path wins. Only without one are the blob bytes written out to a temporary
      // file.
      if (auto path = s.images.data.getImageFilePath(id)) return success({{"path", *path}});
      auto record = s.images.data.findById(id);
      if (!record || !record->contains("blob") || !(*record)["blob"].is_binary()) {
        logger.warn("ImageDisplayComponent: Unable to find image record for preview", id);
        return Failure("图片不存在");
      }
      // The fallback name includes the id, so images without names still get distinct temporary
      // names.
      std::string name = pickImageFileName(record->value("name", std::string()), "zentrova_image_" + std::to_string(id),
                                           record->value("mimeType", std::string()));
      // The blob was checked above to be binary, so bytesOf can read it here.
      return success({{"path", writeTempImageFile(s.paths.tempDir, bytesOf((*record)["blob"]), name)}});
    } catch (const std::exception& e) {
      logger.error("ImageDisplayComponent: Failed to open image preview", id, e);
      return Failure::withDetail("打开图片失败", e.what());
    }
  });
  rpc.add("images.writeTemp", [&s](const Json& p, const CallContext&) -> Json {
    std::string bytes = decodeData(p);
    try {
      return success({{"path", writeTempImageFile(s.paths.tempDir, bytes, optionalText(p, "name").value_or(""))}});
    } catch (const std::exception& e) {
      return Failure::withDetail("写入临时图片失败", e.what());
    }
  });
  rpc.add("imageCache.get", [&s](const Json& p, const CallContext&) -> Json {
    auto entry = s.images.cache.getCachedImage(requireText(p, "url"));
    if (!entry) return success({{"entry", nullptr}});
    // The entry is copied so its binary data can be replaced with base64 text for the reply.
    Json out = *entry;
    out["data"] = base64Encode(bytesOf((*entry)["data"]));
    return success({{"entry", std::move(out)}});
  });
  rpc.add("imageCache.put", [&s](const Json& p, const CallContext&) -> Json {
    std::string bytes = decodeData(p);
    try {
      s.images.cache.cacheImage(requireText(p, "url"), bytes, optionalText(p, "mimeType").value_or(""),
                                optionalText(p, "fileName").value_or(""));
      return success();
    } catch (const std::exception& e) {
      return Failure::withDetail("缓存图片失败", e.what());
    }
  });
  (void)loop;
}

}  // namespace zv::storage
