/*
 * Keeps files staged for import under fresh ids and moves each one through upload or in-place
 * choice, a parse on a worker thread, a preview and a single-transaction write. The staged_ map is
 * the shared state: find refreshes an entry's lastUse and expires stale ones, add evicts the least
 * recently used idle entry once the cap is reached, and drop removes an entry and its private
 * folder. preview must run before apply, because apply only writes a set that preview has parsed.
 * Both build a Plan that leaves out chats and providers already present in the store.
 */
#include "app/import_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "providers/provider_service.hpp"
#include "storage/chat_record.hpp"
#include "storage/message_record.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/storage.hpp"
#include "storage/text.hpp"
#include "util/await_callback.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/private_files.hpp"
#include "util/result.hpp"
#include "util/worker_pool.hpp"

namespace zv::app {

namespace asio = boost::asio;

namespace {

const log::Logger logger("Import");

// A staged file nobody finished with is dropped after this long; a few at most are kept.
constexpr auto kStagedLifetime = std::chrono::minutes(30);
// Once four entries are staged, add drops the least recently used one that is not being read
// before storing the next.
constexpr std::size_t kMaxStaged = 4;
// The preview lists this many of the chats it would add, by name.
constexpr std::size_t kPreviewTitles = 20;

// Maps a problem code to English text for the log; any code not listed, such as storeFailed, falls
// back to the generic sentence.
const char* problemText(const std::string& code) {
  if (code == "unreadable") return "The file cannot be read";
  if (code == "tooLarge") return "The file is too large to import";
  if (code == "malformed") return "The file is damaged or cut short";
  if (code == "unknownFormat") return "This file is neither a Zentrova export nor a ChatGPT export";
  if (code == "noConversations") return "The archive holds no conversations.json";
  if (code == "brokenZip") return "The archive is damaged or cut short";
  if (code == "unsupportedZip") return "The archive is encrypted or uses an unsupported compression";
  if (code == "notFound") return "The import is no longer prepared; choose the file again";
  if (code == "incomplete") return "The file did not arrive completely";
  if (code == "busy") return "The file is still being read";
  if (code == "notPreviewed") return "Show the preview before importing";
  return "The import failed";
}

// Removes a staged folder and everything in it, ignoring errors; an empty path, as for a file
// chosen in place, removes nothing.
void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// Only storeFailed carries its detail into the text, e.g. "The import failed: disk full"; every
// other code keeps its fixed sentence, and the key is always dataImport.error.<code>.
Json importFailure(const std::string& code, const std::string& detail) {
  std::string text = problemText(code);
  if (code == "storeFailed" && !detail.empty()) text += ": " + detail;
  return Failure(text, "dataImport.error." + code);
}

// What apply would write for one ImportSet. It holds pointers into that set, so the set must
// outlive the plan, plus the number of messages to add and the counts of items skipped as already
// present.
struct ImportService::Plan {
  std::vector<const ImportedChat*> chats;  // to add
  std::vector<const providers::ProviderRecord*> providers;
  std::size_t messages = 0;
  std::size_t duplicateChats = 0;
  std::size_t duplicateProviders = 0;
};

ImportService::ImportService(ImportDeps deps) : deps_(std::move(deps)) {}

// Clearing the shared flag lets a preview still parsing on a worker see, once it resumes, that the
// service is gone and return without touching it; every private upload folder is removed.
ImportService::~ImportService() {
  *alive_ = false;
  for (auto& [id, s] : staged_) removeQuietly(s.folder);
}

// Each lookup first expires stale entries and then marks the found one as used now, which keeps it
// from expiring for another 30 minutes.
ImportService::Staged* ImportService::find(const std::string& id) {
  expireOld();
  auto it = staged_.find(id);
  if (it == staged_.end()) return nullptr;
  it->second.lastUse = std::chrono::steady_clock::now();
  return &it->second;
}

std::string ImportService::add(Staged staged) {
  expireOld();
  // Evicts least recently used idle entries until there is room; entries being read are never
  // chosen, so when all of them are being read the cap is exceeded for a while.
  while (staged_.size() >= kMaxStaged) {
    auto oldest = staged_.end();
    for (auto it = staged_.begin(); it != staged_.end(); ++it)
      if (!it->second.reading && (oldest == staged_.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    if (oldest == staged_.end()) break;  // all being read: they end soon
    drop(oldest->first);
  }
  // Each entry is keyed by a fresh UUID.
  std::string id = storage::newUuid();
  staged.lastUse = std::chrono::steady_clock::now();
  staged_.emplace(id, std::move(staged));
  return id;
}

void ImportService::drop(const std::string& id) {
  auto it = staged_.find(id);
  if (it == staged_.end()) return;
  removeQuietly(it->second.folder);
  staged_.erase(it);
}

// Ids are collected first and dropped after the loop, since drop erases from staged_ and would
// invalidate the iteration; entries being read never expire.
void ImportService::expireOld() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> old;
  for (const auto& [id, s] : staged_)
    if (!s.reading && now - s.lastUse > kStagedLifetime) old.push_back(id);
  for (const auto& id : old) drop(id);
}

// The size is checked against maxFileBytes before any byte is sent. A private folder holding an
// empty upload file is created under tempDir; if either step fails, the folder is removed and the
// answer is unreadable.
Json ImportService::begin(const std::string& name, std::uint64_t size) {
  if (size > deps_.limits.maxFileBytes) return importFailure("tooLarge");
  Staged s;
  s.name = name;
  s.size = size;
  try {
    s.folder = (std::filesystem::path(deps_.tempDir) / ("zentrova-import-" + storage::newUuid())).string();
    files::makePrivateDir(s.folder);
    s.path = (std::filesystem::path(s.folder) / "upload").string();
    if (!files::makePrivateFile(s.path)) throw std::runtime_error("cannot create " + s.path);
  } catch (const std::exception& e) {
    logger.error("cannot stage an upload:", e);
    removeQuietly(s.folder);
    return importFailure("unreadable");
  }
  return Json{{"success", true}, {"importId", add(std::move(s))}};
}

Json ImportService::appendChunk(const std::string& id, std::uint64_t offset, std::string_view bytes) {
  Staged* s = find(id);
  // An entry without a folder was staged in place by stageFile, so it takes no chunks.
  if (!s || s->folder.empty()) return importFailure("notFound");
  // Chunks are refused once a parse has started or produced a set, so the bytes on disk cannot
  // change under a parse or a parsed set.
  if (s->reading || s->set) return importFailure("busy");
  // Pieces must be contiguous: the offset equals the bytes received so far, so after bytes
  // 0..65535 the next offset is 65536; a resent or skipped piece is refused, but the entry stays.
  if (offset != s->received) return importFailure("incomplete");
  // Written as size minus received because received never exceeds size, so the subtraction cannot
  // wrap; a piece that goes past the declared size drops the whole upload.
  if (bytes.size() > s->size - s->received) {
    drop(id);
    return importFailure("tooLarge");
  }
  // Appends in binary mode; a failed write shows up at the flush, which then drops the entry and
  // its folder.
  std::ofstream out(s->path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    drop(id);
    return importFailure("unreadable");
  }
  s->received += bytes.size();
  return Json{{"success", true}, {"received", s->received}};
}

// A file chosen in the desktop dialog is read where it lies: no folder is made, so drop leaves the
// user's file alone, and the file counts as fully received at once.
Json ImportService::stageFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return importFailure("unreadable");
  if (size > deps_.limits.maxFileBytes) return importFailure("tooLarge");
  Staged s;
  s.name = std::filesystem::path(path).filename().string();
  s.path = path;
  s.size = s.received = size;
  std::string id = add(std::move(s));
  // staged_[id] finds the entry add has just stored, so it creates nothing new.
  return Json{{"success", true}, {"importId", id}, {"name", staged_[id].name}, {"size", size}};
}

// Scans every stored chat once, collecting importSource values and ids. An imported chat counts as
// present when its source matches one of them, or when its non-empty original id is still a stored
// chat id; a provider counts as present when one with the same key exists.
ImportService::Plan ImportService::plan(const ImportSet& set) {
  std::set<std::string> sources, ids;
  deps_.storage.store.table(storage::tables::chats).each(storage::Query::primary(), [&](const Json& chat) {
    if (auto it = chat.find("importSource"); it != chat.end() && it->is_string()) sources.insert(it->get<std::string>());
    if (auto it = chat.find("id"); it != chat.end() && it->is_string()) ids.insert(it->get<std::string>());
    return true;
  });
  Plan p;
  for (const auto& chat : set.chats) {
    bool present = sources.count(chat.source) || (!chat.originalId.empty() && ids.count(chat.originalId));
    if (present) {
      ++p.duplicateChats;
      continue;
    }
    p.chats.push_back(&chat);
    p.messages += chat.messages.size();
  }
  for (const auto& provider : set.providers) {
    if (deps_.providers.getProvider(provider.key)) {
      ++p.duplicateProviders;
      continue;
    }
    p.providers.push_back(&provider);
  }
  return p;
}

// Builds the preview answer. chatList names at most the first 20 chats to add, while the counts
// cover all of them.
Json ImportService::describe(const std::string& id, const Staged& staged, const Plan& p) {
  const ImportSet& set = *staged.set;
  Json titles = Json::array();
  for (std::size_t i = 0; i < p.chats.size() && i < kPreviewTitles; ++i)
    titles.push_back(Json{{"title", p.chats[i]->title}, {"time", p.chats[i]->time}, {"messages", p.chats[i]->messages.size()}});
  Json providerNames = Json::array();
  for (const auto* provider : p.providers) providerNames.push_back(provider->displayName);
  return Json{{"success", true},
              {"importId", id},
              {"fileName", staged.name},
              {"format", std::string(formatName(set.format))},
              {"chats", p.chats.size()},
              {"messages", p.messages},
              {"providers", p.providers.size()},
              {"duplicateChats", p.duplicateChats},
              {"duplicateProviders", p.duplicateProviders},
              {"imagesLeftOut", set.imagesLeftOut},
              {"messagesLeftOut", set.messagesLeftOut},
              {"chatsLeftOut", set.chatsLeftOut},
              {"chatList", std::move(titles)},
              {"providerNames", std::move(providerNames)}};
}

// The coroutine runs on the app loop and takes a raw self together with a weak flag, because the
// service may be destroyed while the worker parses. A parsed set stays on the entry, so a second
// preview only recomputes the plan against the current store.
void ImportService::preview(const std::string& id, std::function<void(Json)> done) {
  auto story = [](ImportService* self, std::weak_ptr<bool> alive, std::string importId,
                  std::function<void(Json)> answer) -> asio::awaitable<void> {
    // Refuses an unknown id, an entry whose parse is already running, and an upload still short of
    // its declared size.
    Staged* s = self->find(importId);
    if (!s) co_return answer(importFailure("notFound"));
    if (s->reading) co_return answer(importFailure("busy"));
    if (s->received != s->size) co_return answer(importFailure("incomplete"));
    if (!s->set) {
      // While reading is set, chunks, apply, discard, eviction and expiry all leave the entry
      // alone.
      s->reading = true;
      // Named before the co_await, as is the awaitable: GCC 12 may destroy temporaries of an
      // awaited expression twice.
      std::function<void(std::function<void(ParsedImport)>)> read =
          [self, path = s->path](std::function<void(ParsedImport)> complete) {
            // The limits are copied into the worker's task so the worker thread reads no member of
            // the service.
            ImportLimits limits = self->deps_.limits;
            self->deps_.workers.run([path, limits] { return parseImportFile(path, limits); }, std::move(complete));
          };
      auto reading = awaitCallback<ParsedImport>(std::move(read));
      ParsedImport parsed = co_await std::move(reading);
      // After the await, the earlier pointer may be stale. If the service has been destroyed, the
      // coroutine returns without answering; otherwise the entry is looked up again.
      if (!alive.lock()) co_return;
      s = self->find(importId);
      if (!s) co_return answer(importFailure("notFound"));
      s->reading = false;
      if (parsed.problem) {
        logger.warn("import refused:", parsed.problem->code, parsed.problem->detail);
        // A refused file drops the entry and its folder, so trying again needs the file to be
        // chosen or uploaded anew.
        self->drop(importId);
        co_return answer(importFailure(parsed.problem->code, parsed.problem->detail));
      }
      // Held as a shared pointer to const so apply can keep the set alive while it drops the
      // entry.
      s->set = std::make_shared<const ImportSet>(std::move(*parsed.set));
    }
    answer(self->describe(importId, *s, self->plan(*s->set)));
  };
  // Exceptions thrown by the coroutine, such as a store error in plan, are logged and answered as
  // storeFailed with their text; a normal run answers from inside the coroutine.
  asio::co_spawn(deps_.loop.context(), story(this, alive_, id, done), [done](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      logger.error("import preview failed:", error);
      done(importFailure("storeFailed", error.what()));
    }
  });
}

// Needs a preview that has parsed the file. The write runs synchronously inside one store
// transaction, and the plan is rebuilt there against what is stored by then.
Json ImportService::apply(const std::string& id) {
  Staged* s = find(id);
  if (!s) return importFailure("notFound");
  if (s->reading) return importFailure("busy");
  if (!s->set) return importFailure("notPreviewed");
  // The local copy of the shared pointer keeps the set, which the plan's pointers refer into,
  // valid until the end even though drop erases the entry.
  std::shared_ptr<const ImportSet> set = s->set;
  auto& store = deps_.storage.store;
  Plan p;
  try {
    // The duplicate check runs again inside the write: another window may have imported
    // the same file since the preview.
    store.transaction([&] {
      p = plan(*set);
      // The defaults are read once, so every new chat gets the current system prompt, the history
      // count (10 when unset) and the reasoning strength.
      Json defaults = deps_.storage.defaults.snapshot();
      auto chats = store.table(storage::tables::chats);
      auto messages = store.table(storage::tables::messages);
      for (const ImportedChat* c : p.chats) {
        // Each chat gets a new id; where it came from survives only in the importSource written
        // below, which later plans match against.
        std::string chatId = storage::newUuid();
        storage::Chat chat;
        chat.id = chatId;
        chat.shortText = c->title;
        chat.time = c->time;
        chat.updated = c->time;
        // A chat without a title gets a fixed placeholder as its list preview.
        chat.lastMsgPreview = c->title.empty() ? std::string("新的对话") : c->title;
        chat.lastMsgTime = c->time;
        // The count starts at zero; refreshStatsNow is called once the chat's messages are stored.
        chat.messageCount = 0;
        chat.systemPrompt = fieldText(defaults, "systemPrompt");
        chat.historyMsgCount = fieldNumber(defaults, "historyMsgCount").value_or(10);
        chat.reasoningStrength =
            storage::parseReasoningStrength(fieldText(defaults, "reasoningStrength")).value_or(storage::ReasoningStrength::Default);
        Json chatRecord = storage::encode(chat);
        chatRecord["importSource"] = c->source;  // what a second import of it is known by
        chats.put(std::move(chatRecord));
        std::vector<Json> rows;
        rows.reserve(c->messages.size());
        for (const auto& m : c->messages) {
          storage::Message message;
          // Each message gets a new id and Completed status and keeps its imported timestamp.
          message.id = storage::newUuid();
          message.content = m.text;
          message.role = m.role;
          message.status = storage::MessageStatus::Completed;
          message.timestamp = m.timestamp;
          rows.push_back(storage::MessageRepository::buildStoredMessage(chatId, storage::encode(message)));
        }
        // All of a chat's messages go in one putMany; a chat without messages writes only its chat
        // record.
        if (!rows.empty()) messages.putMany(std::move(rows));
        deps_.storage.chats.refreshStatsNow(chatId);
        // The statistics mark the chat changed now; it keeps the time of its last message.
        std::int64_t latest = c->messages.empty() ? c->time : std::max(c->time, c->messages.back().timestamp);
        chats.update(chatId, Json{{"updated", latest}});
      }
      // Providers not present by key are imported inside the same transaction callback.
      for (const auto* provider : p.providers) deps_.providers.importProvider(*provider);
    });
  } catch (const std::exception& e) {
    logger.error("import failed, nothing was written:", e);
    // On failure the entry stays staged, so apply can be tried again or the file discarded.
    return importFailure("storeFailed", e.what());
  }
  // Only now that the providers are stored may the selection name one of them.
  for (const auto* provider : p.providers) deps_.providers.adoptFirstModel(*provider);
  logger.info("imported", p.chats.size(), "chats,", p.messages, "messages,", p.providers.size(), "providers from",
              std::string(formatName(set->format)));
  Json result{{"success", true},
              {"chats", p.chats.size()},
              {"messages", p.messages},
              {"providers", p.providers.size()},
              {"duplicateChats", p.duplicateChats},
              {"duplicateProviders", p.duplicateProviders}};
  // A successful apply drops the entry and its folder, so a second apply with the same id answers
  // notFound.
  drop(id);
  return result;
}

// Always answers success, even for an unknown id; an entry being read is left to its parse and can
// be dropped or expire afterwards.
Json ImportService::discard(const std::string& id) {
  Staged* s = find(id);
  if (s && !s->reading) drop(id);
  return Json{{"success", true}};
}

}  // namespace zv::app
