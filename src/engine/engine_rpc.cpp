#include "engine/engine_rpc.hpp"

#include "engine/chat_engine.hpp"
#include "engine/memory_generator.hpp"
#include "engine/memory_state.hpp"
#include "engine/message_model.hpp"
#include "engine/request_assembly.hpp"
#include "providers/model_capabilities.hpp"
#include "storage/repository.hpp"
#include "tools/tool_registry.hpp"
#include "util/log.hpp"
#include "util/rpc.hpp"

namespace zv::engine {

namespace {

const log::Logger logger;  // texts carry their own tags

std::string requireText(const Json& params, const char* field) {
  if (!params.is_object()) throw InvalidParams("params must be an object");
  auto it = params.find(field);
  if (it == params.end() || !it->is_string() || it->get<std::string>().empty())
    throw InvalidParams(std::string("\"") + field + "\" must be a non-empty string");
  return it->get<std::string>();
}

std::string optionalText(const Json& params, const char* field) {
  if (!params.is_object()) return {};
  auto it = params.find(field);
  if (it == params.end() || it->is_null()) return {};
  if (!it->is_string()) throw InvalidParams(std::string("\"") + field + "\" must be a string");
  return it->get<std::string>();
}

std::optional<ProviderOverride> overrideOf(const Json& params) {
  if (!params.is_object() || !params.contains("providerConfig") || params["providerConfig"].is_null())
    return std::nullopt;
  if (!params["providerConfig"].is_object()) throw InvalidParams("\"providerConfig\" must be an object");
  return ProviderOverride::fromJson(params["providerConfig"]);
}

std::optional<SummaryConfig> summaryOf(const Json& params) {
  if (!params.is_object() || !params.contains("summaryConfig") || params["summaryConfig"].is_null())
    return std::nullopt;
  if (!params["summaryConfig"].is_object()) throw InvalidParams("\"summaryConfig\" must be an object");
  return SummaryConfig::fromJson(params["summaryConfig"]);
}

// Runs a registry or memory call and turns a failure into the result record.
template <class F>
Json guarded(F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

Json toolsJson(const std::vector<tools::ToolRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.toJson());
  return out;
}

}  // namespace

void registerEngineMethods(Rpc& rpc, ChatEngine& engine, tools::ToolDatabase* toolDb, MemoryStateStore* memory) {
  auto answer = [](Reply reply) { return [reply](Json result) { reply.ok(std::move(result)); }; };

  rpc.addAsync("chat.send", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    std::string chatId = requireText(p, "chatId");
    if (!p.contains("prompt")) throw InvalidParams("missing \"prompt\"");
    engine.sendMessage(chatId, p["prompt"], overrideOf(p), summaryOf(p), answer(reply));
  });
  rpc.add("chat.stop", [&engine](const Json& p, const CallContext&) { return engine.stop(requireText(p, "chatId")); });
  rpc.addAsync("chat.deleteMessage", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.deleteMessage(requireText(p, "chatId"), requireText(p, "messageId"), answer(reply));
  });
  rpc.addAsync("chat.editMessage", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    if (!p.contains("content")) throw InvalidParams("missing \"content\"");
    engine.editMessage(requireText(p, "chatId"), requireText(p, "messageId"), p["content"], answer(reply));
  });
  rpc.addAsync("chat.regenerate", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    std::optional<Json> content;
    if (p.contains("content") && !p["content"].is_null()) content = p["content"];
    engine.resendMessage(requireText(p, "chatId"), requireText(p, "messageId"), overrideOf(p), summaryOf(p),
                         answer(reply), std::move(content));
  });
  rpc.addAsync("chat.showVersion", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    auto index = p.find("index");
    if (index == p.end() || !index->is_number_integer()) throw InvalidParams("\"index\" must be an integer");
    engine.showVersion(requireText(p, "chatId"), requireText(p, "turn"), index->get<int>(), answer(reply));
  });
  rpc.addAsync("chat.undoDelete", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.undoDelete(requireText(p, "token"), answer(reply));
  });
  rpc.addAsync("chat.create", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.createChat(optionalText(p, "title"), answer(reply), optionalText(p, "pendingKnowledgeBasePath"));
  });
  rpc.addAsync("chat.update", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    if (!p.contains("changes") || !p["changes"].is_object()) throw InvalidParams("\"changes\" must be an object");
    engine.updateChat(requireText(p, "id"), p["changes"], answer(reply));
  });
  rpc.addAsync("chat.delete", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.deleteChat(requireText(p, "id"), answer(reply));
  });
  rpc.addAsync("chat.deleteAndFindNext", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.deleteChatAndFindNext(requireText(p, "id"), answer(reply));
  });
  rpc.addAsync("chat.exists", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.chatExists(requireText(p, "id"), answer(reply));
  });
  rpc.addAsync("chat.info", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.getChatInfo(requireText(p, "id"), answer(reply));
  });
  rpc.addAsync("chat.findNext", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.findNextActiveChat(requireText(p, "id"), answer(reply));
  });
  rpc.addAsync("chat.exportHistory", [&engine, answer](const Json&, Reply reply, const CallContext&) {
    engine.exportChatHistory(answer(reply));
  });
  // The model's capabilities go with it, so the composer asks nothing else about the model.
  rpc.addAsync("chat.modelConfig", [&engine](const Json& p, Reply reply, const CallContext&) {
    engine.getCurrentModelConfig(requireText(p, "chatId"), [reply](Json result) {
      if (result.value("success", false) && result.contains("model") && result["model"].is_string())
        result["capabilities"] = providers::modelCapabilities(result["model"].get<std::string>()).toJson();
      reply.ok(std::move(result));
    });
  });
  // What a request uses for settings the conversation leaves unset (the side panel shows them).
  rpc.add("chat.requestDefaults", [](const Json&, const CallContext&) {
    return Json{{"success", true}, {"temperature", kDefaultTemperature}, {"maxTokens", kDefaultMaxTokens}};
  });
  rpc.addAsync("chat.summarize", [&engine, answer](const Json& p, Reply reply, const CallContext&) {
    engine.summarizeConversation(requireText(p, "chatId"), summaryOf(p), answer(reply));
  });

  if (toolDb) {
    toolDb->setOnChange([&rpc, toolDb] {
      try {
        rpc.notify("tools.changed", Json{{"tools", toolsJson(toolDb->getAllTools())}});
      } catch (const std::exception& e) {
        logger.warn("[ToolDatabase] cannot report the change:", e);
      }
    });
    rpc.add("tools.list", [toolDb](const Json&, const CallContext&) {
      return guarded([&] { return Json{{"success", true}, {"tools", toolsJson(toolDb->getAllTools())}}; });
    });
    rpc.add("tools.setEnabled", [toolDb](const Json& p, const CallContext&) {
      std::string id = requireText(p, "id");
      if (!p.contains("enabled") || !p["enabled"].is_boolean()) throw InvalidParams("\"enabled\" must be a boolean");
      return guarded([&] {
        toolDb->setToolEnabled(id, p["enabled"].get<bool>());
        return Json{{"success", true}};
      });
    });
    rpc.add("tools.setManyEnabled", [toolDb](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("ids") || !p["ids"].is_array()) throw InvalidParams("\"ids\" must be a list");
      if (!p.contains("enabled") || !p["enabled"].is_boolean()) throw InvalidParams("\"enabled\" must be a boolean");
      std::vector<std::string> ids;
      for (const auto& id : p["ids"]) {
        if (!id.is_string()) throw InvalidParams("\"ids\" must hold strings");
        ids.push_back(id.get<std::string>());
      }
      return guarded([&] {
        toolDb->setToolsEnabled(ids, p["enabled"].get<bool>());
        return Json{{"success", true}};
      });
    });
  }

  if (memory) {
    rpc.add("memory.get", [memory](const Json&, const CallContext&) {
      return guarded([&] {
        MemoryState s = memory->load();
        Json state = s.toJson();
        state["hasMemory"] = s.hasMemory();
        return Json{{"success", true}, {"state", state}};
      });
    });
    rpc.add("memory.set", [memory](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("content") || !p["content"].is_string())
        throw InvalidParams("\"content\" must be a string");
      return guarded([&] {
        memory->setMemory(p["content"].get<std::string>());
        return Json{{"success", true}};
      });
    });
    rpc.add("memory.clear", [memory](const Json&, const CallContext&) {
      return guarded([&] {
        memory->clearMemory();
        return Json{{"success", true}};
      });
    });
    rpc.add("memory.setEnabled", [memory](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("enabled") || !p["enabled"].is_boolean())
        throw InvalidParams("\"enabled\" must be a boolean");
      return guarded([&] {
        memory->setMemoryEnabled(p["enabled"].get<bool>());
        return Json{{"success", true}};
      });
    });
    rpc.add("memory.setGenerating", [memory](const Json& p, const CallContext&) {
      if (!p.is_object() || !p.contains("generating") || !p["generating"].is_boolean())
        throw InvalidParams("\"generating\" must be a boolean");
      return guarded([&] {
        memory->setGenerating(p["generating"].get<bool>());
        return Json{{"success", true}};
      });
    });
  }
}

void registerMemoryGenerationMethods(Rpc& rpc, MemoryGenerator& generator) {
  rpc.addAsync("memory.generate", [&generator](const Json&, Reply reply, const CallContext&) {
    generator.generateMemory([reply](Json result) { reply.ok(std::move(result)); });
  });
  rpc.add("memory.cancelGeneration", [&generator](const Json&, const CallContext&) {
    return Json{{"success", true}, {"cancelled", generator.cancel()}};
  });
}

void registerChatFolderMethods(Rpc& rpc, storage::ChatRepository& chats) {
  rpc.add("chats.getKnowledgeBasePath", [&chats](const Json& p, const CallContext&) -> Json {
    std::string chatId = optionalText(p, "chatId");
    if (chatId.empty() || chatId == "0") return Json{{"success", true}, {"path", nullptr}};
    auto result = chats.getChatById(chatId);
    if (!result) {
      logger.error("[getCurrentChatKnowledgeBasePath] 获取会话知识库路径失败:", result.message());
      return Json{{"success", false}, {"error", result.message()}, {"path", nullptr}};
    }
    Json path = nullptr;
    if (const auto& chat = result.value(); chat && chat->is_object()) {
      auto it = chat->find("knowledgeBasePath");
      if (it != chat->end() && it->is_string() && !it->get<std::string>().empty()) path = *it;
    }
    return Json{{"success", true}, {"path", path}};
  });
}

}  // namespace zv::engine
