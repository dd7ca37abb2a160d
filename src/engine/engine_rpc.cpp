/*
 * Registers the conversation engine's bridge methods on an Rpc. Each handler checks its
 * parameters, throws InvalidParams on a missing or mistyped one, and then calls the run
 * coordinator, message actions, chat data access, title summariser, tool database or memory store.
 * Asynchronous methods keep the Reply and answer from the engine's callback, while synchronous
 * ones return the result record directly. Tool and memory calls go through guarded, so a thrown
 * error becomes a Failure record. Handlers capture the engine's parts, the Rpc and the tool and
 * memory pointers, so all of these must outlive the registrations.
 */
#include "engine/engine_rpc.hpp"

#include "engine/chat_engine.hpp"
#include "engine/memory_generator.hpp"
#include "engine/memory_state.hpp"
#include "engine/message_model.hpp"
#include "engine/request_assembly.hpp"
#include "providers/model_capabilities.hpp"
#include "storage/repository.hpp"
#include "tools/tool_registry.hpp"
#include "storage/data_access.hpp"
#include "util/fields.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::engine {

namespace {

const log::Logger logger;  // texts carry their own tags

// An absent or null providerConfig means no override. Any other non-object value, such as a
// string, is rejected before ProviderOverride::fromJson sees it.
std::optional<ProviderOverride> overrideOf(const Json& params) {
  if (!params.contains("providerConfig") || params["providerConfig"].is_null()) return std::nullopt;
  if (!params["providerConfig"].is_object()) throw InvalidParams("\"providerConfig\" must be an object");
  return ProviderOverride::fromJson(params["providerConfig"]);
}

// Follows the same rule as overrideOf, applied to summaryConfig: absent and null are treated
// alike.
std::optional<SummaryConfig> summaryOf(const Json& params) {
  if (!params.contains("summaryConfig") || params["summaryConfig"].is_null()) return std::nullopt;
  if (!params["summaryConfig"].is_object()) throw InvalidParams("\"summaryConfig\" must be an object");
  return SummaryConfig::fromJson(params["summaryConfig"]);
}

// A conversation call's answer, its failure logged under the text the interface once used.
Json logged(Json result, const char* logText) {
  // Only failures are logged. The record passes through unchanged either way, so the caller still
  // receives the failure.
  if (!succeeded(result)) logger.error(logText, fieldText(result, "error"));
  return result;
}

// Runs a registry or memory call and turns a failure into the result record.
template <class F>
Json guarded(F&& fn) {
  // Only std::exception subclasses are caught. The exception's message becomes the failure's error
  // text, so the handler returns a result record instead of letting the exception leave it.
  try {
    return fn();
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
}

// Keeps the database's order. No records gives an empty JSON array, not null.
Json toolsJson(const std::vector<tools::ToolRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.toJson());
  return out;
}

}  // namespace

void registerEngineMethods(Rpc& rpc, ChatEngine& engine, tools::ToolDatabase* toolDb, MemoryStateStore* memory) {
  // Fetched once so that every handler below captures the same parts by reference.
  RunCoordinator& runs = engine.runs();
  MessageActions& actions = engine.actions();
  storage::ChatDataAccess& chats = engine.chatData();

  // ---- runs ----
  rpc.addAsync("chat.send", [&runs](const Json& p, Reply reply, const CallContext&) {
    // chatId must be non-empty text, but prompt only has to be present; its type is passed to the
    // coordinator unchecked.
    std::string chatId = requireNonEmptyText(p, "chatId");
    if (!p.contains("prompt")) throw InvalidParams("missing \"prompt\"");
    // The Reply is copied into the callback, so the answer goes out whenever the run finishes,
    // possibly long after this handler returned. Whatever record the coordinator gives is sent
    // with reply.ok.
    runs.send(chatId, p["prompt"], overrideOf(p), summaryOf(p), [reply](Json result) { reply.ok(std::move(result)); });
  });
  rpc.addAsync("chat.regenerate", [&runs](const Json& p, Reply reply, const CallContext&) {
    std::optional<Json> content;
    // Absent and null content both leave the optional empty. Any other value, even an empty
    // string, is passed on.
    if (p.contains("content") && !p["content"].is_null()) content = p["content"];
    runs.regenerate(requireNonEmptyText(p, "chatId"), requireNonEmptyText(p, "messageId"), overrideOf(p), summaryOf(p),
                    std::move(content), [reply](Json result) { reply.ok(std::move(result)); });
  });
  // Answers at once with the coordinator's result record.
  rpc.add("chat.stop", [&runs](const Json& p, const CallContext&) { return runs.stop(requireNonEmptyText(p, "chatId")); });

  // ---- message actions ----
  rpc.add("chat.deleteMessage", [&actions](const Json& p, const CallContext&) {
    return actions.deleteMessage(requireNonEmptyText(p, "chatId"), requireNonEmptyText(p, "messageId"));
  });
  rpc.add("chat.editMessage", [&actions](const Json& p, const CallContext&) {
    // Only presence is checked: content of any type, null included, reaches editMessage.
    if (!p.contains("content")) throw InvalidParams("missing \"content\"");
    return actions.editMessage(requireNonEmptyText(p, "chatId"), requireNonEmptyText(p, "messageId"), p["content"]);
  });
  rpc.add("chat.showVersion", [&actions](const Json& p, const CallContext&) {
    auto index = p.find("index");
    // index must be a JSON integer, so 2.0 or "2" is rejected.
    if (index == p.end() || !index->is_number_integer()) throw InvalidParams("\"index\" must be an integer");
    return actions.showVersion(requireNonEmptyText(p, "chatId"), requireNonEmptyText(p, "turn"), index->get<int>());
  });
  rpc.add("chat.undoDelete", [&actions](const Json& p, const CallContext&) {
    // Undoing needs only the token that the deletion handed out.
    return actions.undoDelete(requireNonEmptyText(p, "token"));
  });

  // ---- conversations ----
  rpc.add("chat.create", [&engine](const Json& p, const CallContext&) {
    // When optionalText yields nothing, an empty string is passed for the title or the knowledge
    // folder.
    return engine.createChat(optionalText(p, "title").value_or(""),
                             optionalText(p, "pendingKnowledgeBasePath").value_or(""));
  });
  rpc.add("chat.update", [&chats](const Json& p, const CallContext&) {
    // changes must be an object. Its keys reach updateChat without filtering.
    if (!p.contains("changes") || !p["changes"].is_object()) throw InvalidParams("\"changes\" must be an object");
    return logged(chats.updateChat(requireNonEmptyText(p, "id"), p["changes"]), "[useChat] 更新聊天异常:");
  });
  rpc.add("chat.delete", [&engine](const Json& p, const CallContext&) {
    // chat.delete and chat.deleteAndFindNext differ only in this flag passed to deleteChat.
    return engine.deleteChat(requireNonEmptyText(p, "id"), false);
  });
  rpc.add("chat.deleteAndFindNext", [&engine](const Json& p, const CallContext&) {
    return engine.deleteChat(requireNonEmptyText(p, "id"), true);
  });
  rpc.add("chat.exists", [&chats](const Json& p, const CallContext&) {
    return logged(chats.chatExists(requireNonEmptyText(p, "id")), "[useChat] 检查聊天存在异常:");
  });
  rpc.add("chat.info", [&chats](const Json& p, const CallContext&) {
    return logged(chats.getChatInfo(requireNonEmptyText(p, "id")), "[useChat] 获取聊天信息异常:");
  });
  rpc.add("chat.findNext", [&chats](const Json& p, const CallContext&) {
    return logged(chats.findNextActiveChat(requireNonEmptyText(p, "id")), "[useChat] 查找下一个激活聊天异常:");
  });
  // Takes no parameters and is not wrapped in logged, so a failure here goes unlogged.
  rpc.add("chat.exportHistory", [&chats](const Json&, const CallContext&) { return chats.exportChatHistory(); });

  // ---- the model ----
  // The model's capabilities go with it, so the composer asks nothing else about the model.
  rpc.add("chat.modelConfig", [&engine](const Json& p, const CallContext&) {
    Json result = engine.currentModelConfig(requireNonEmptyText(p, "chatId"));
    // Capabilities are looked up by the model name alone and added only to a successful result. A
    // failure is returned unchanged.
    if (succeeded(result))
      result["capabilities"] = providers::modelCapabilities(fieldText(result, "model")).toJson();
    return result;
  });
  // What a request uses for settings the conversation leaves unset (the side panel shows them).
  rpc.add("chat.requestDefaults", [](const Json&, const CallContext&) {
    // Fixed constants, not read from the settings record.
    return success({{"temperature", kDefaultTemperature}, {"maxTokens", kDefaultMaxTokens}});
  });
  rpc.addAsync("chat.summarize", [&engine](const Json& p, Reply reply, const CallContext&) {
    // The answer comes from the summariser's callback, with the optional summaryConfig passed
    // through.
    engine.titles().summarize(requireNonEmptyText(p, "chatId"), summaryOf(p), std::nullopt,
                              [reply](Json result) { reply.ok(std::move(result)); });
  });

  // Without a tool database, no tools.* method is registered.
  if (toolDb) {
    // The callback holds the Rpc by reference. Each change pushes the full tool list, and an error
    // while reading or sending it is logged as a warning instead of escaping into the database.
    toolDb->setOnChange([&rpc, toolDb] {
      try {
        rpc.notify("tools.changed", Json{{"tools", toolsJson(toolDb->getAllTools())}});
      } catch (const std::exception& e) {
        logger.warn("[ToolDatabase] cannot report the change:", e);
      }
    });
    rpc.add("tools.list", [toolDb](const Json&, const CallContext&) {
      return guarded([&] { return success({{"tools", toolsJson(toolDb->getAllTools())}}); });
    });
    rpc.add("tools.setEnabled", [toolDb](const Json& p, const CallContext&) {
      // Parameters are checked outside guarded, so a bad one still throws InvalidParams instead of
      // becoming a Failure record.
      std::string id = requireNonEmptyText(p, "id");
      if (!p.contains("enabled") || !p["enabled"].is_boolean()) throw InvalidParams("\"enabled\" must be a boolean");
      return guarded([&] {
        toolDb->setToolEnabled(id, p["enabled"].get<bool>());
        return success();
      });
    });
    rpc.add("tools.setManyEnabled", [toolDb](const Json& p, const CallContext&) {
      if (!paramsObject(p).contains("ids") || !p["ids"].is_array()) throw InvalidParams("\"ids\" must be a list");
      if (!p.contains("enabled") || !p["enabled"].is_boolean()) throw InvalidParams("\"enabled\" must be a boolean");
      std::vector<std::string> ids;
      // Any non-string element rejects the whole call before any tool is changed.
      for (const auto& id : p["ids"]) {
        if (!id.is_string()) throw InvalidParams("\"ids\" must hold strings");
        ids.push_back(id.get<std::string>());
      }
      return guarded([&] {
        // The whole id list is applied in one call.
        toolDb->setToolsEnabled(ids, p["enabled"].get<bool>());
        return success();
      });
    });
  }

  // Without a memory store, no memory.* method from this function is registered.
  if (memory) {
    rpc.add("memory.get", [memory](const Json&, const CallContext&) {
      return guarded([&] {
        MemoryState s = memory->load();
        Json state = s.toJson();
        // hasMemory is added beside the stored fields, so the caller need not apply the blank-text
        // rule itself. load also writes the defaults when nothing is stored.
        state["hasMemory"] = s.hasMemory();
        return success({{"state", state}});
      });
    });
    rpc.add("memory.set", [memory](const Json& p, const CallContext&) {
      // An empty string passes this check and is stored as given.
      if (!p.is_object() || !p.contains("content") || !p["content"].is_string())
        throw InvalidParams("\"content\" must be a string");
      return guarded([&] {
        memory->setMemory(p["content"].get<std::string>());
        return success();
      });
    });
    rpc.add("memory.clear", [memory](const Json&, const CallContext&) {
      return guarded([&] {
        memory->clearMemory();
        return success();
      });
    });
    rpc.add("memory.setEnabled", [memory](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("enabled") || !p["enabled"].is_boolean())
        throw InvalidParams("\"enabled\" must be a boolean");
      return guarded([&] {
        memory->setMemoryEnabled(p["enabled"].get<bool>());
        return success();
      });
    });
    rpc.add("memory.setGenerating", [memory](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("generating") || !p["generating"].is_boolean())
        throw InvalidParams("\"generating\" must be a boolean");
      return guarded([&] {
        memory->setGenerating(p["generating"].get<bool>());
        return success();
      });
    });
  }
}

void registerMemoryGenerationMethods(Rpc& rpc, MemoryGenerator& generator) {
  // The Reply is kept until the generator answers. That answer also comes when a generation is
  // already running, in which case it is a failure.
  rpc.addAsync("memory.generate", [&generator](const Json&, Reply reply, const CallContext&) {
    generator.generateMemory([reply](Json result) { reply.ok(std::move(result)); });
  });
  rpc.add("memory.cancelGeneration", [&generator](const Json&, const CallContext&) {
    // cancelled tells whether a generation was running. The stopped generation's own answer goes
    // to its memory.generate caller.
    return success({{"cancelled", generator.cancel()}});
  });
}

void registerChatFolderMethods(Rpc& rpc, storage::ChatRepository& chats) {
  rpc.add("chats.getKnowledgeBasePath", [&chats](const Json& p, const CallContext&) -> Json {
    std::string chatId = optionalText(p, "chatId").value_or("");
    // An absent or empty chatId, or "0", answers success with a null path without touching the
    // repository.
    if (chatId.empty() || chatId == "0") return success({{"path", nullptr}});
    auto result = chats.getChatById(chatId);
    if (!result) {
      logger.error("[getCurrentChatKnowledgeBasePath] 获取会话知识库路径失败:", result.message());
      // A lookup failure still carries path: null beside the error, so a caller reading path gets
      // null either way.
      return Json(Failure(result.message(), {}, Json{{"path", nullptr}}));
    }
    Json path = nullptr;
    // A missing chat and an empty knowledgeBasePath both give null; only non-empty text is
    // returned.
    if (const auto& chat = result.value(); chat) {
      if (std::string folder = fieldText(*chat, "knowledgeBasePath"); !folder.empty()) path = folder;
    }
    return success({{"path", path}});
  });
}

}  // namespace zv::engine
