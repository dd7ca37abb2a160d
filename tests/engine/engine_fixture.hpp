/*
 * Gives each engine test a temporary directory with its own database and storage services, a
 * single fake provider aimed at the scripted server, and a ChatEngine. The engine is wired through
 * EngineDeps callbacks that read the fixture's settings, provider and tool fields on each call.
 * Inline helpers build OpenAI-style SSE pieces. Member helpers send prompts and pump the shared
 * Loop until a condition holds or a timeout passes. A commit hook appends every zv_messages row
 * change to writes in commit order, which historyOf filters per message. TearDown releases the
 * engine and HTTP client before stopping the server and deleting the directory.
 */
#pragma once
// A real engine over a temporary database, talking to a scripted model server on
// loopback through the real model clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/chat_engine.hpp"
#include "engine/memory_state.hpp"
#include "providers/http_client.hpp"
#include "providers/model_client.hpp"
#include "providers/retry.hpp"
#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "support/fake_http_server.hpp"
#include "tools/tool_registry.hpp"
#include "util/busy_marks.hpp"
#include "util/loop.hpp"

namespace zv::engine::test {

using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

// OpenAI Chat Completions stream pieces.
inline std::string sseData(const Json& j) { return "data: " + j.dump() + "\n\n"; }
// Every chunk carries id "chatcmpl-1" and model "m1". finish_reason is null unless a reason is
// passed in, as finishChunk does.
inline Json chunkOf(Json delta, Json finish = nullptr) {
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"created", 1735689600},
              {"model", "m1"},
              {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}
inline std::string textChunk(const std::string& t) { return sseData(chunkOf({{"content", t}})); }
// index defaults to 0, so each toolChunk describes the single call of its step.
inline std::string toolChunk(const std::string& id, const std::string& name, const std::string& args, int index = 0) {
  return sseData(chunkOf({{"tool_calls", Json::array({{{"index", index}, {"id", id}, {"type", "function"},
                                                       {"function", {{"name", name}, {"arguments", args}}}}})}}));
}
inline std::string finishChunk(const std::string& reason) {
  Json j = chunkOf(Json::object(), reason);
  // Every finish chunk reports the same usage, 10 + 5 = 15 tokens, followed by the [DONE] line.
  j["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  return sseData(j) + "data: [DONE]\n\n";
}
// A stream whose pieces arrive one by one.
inline ScriptedResponse paced(std::vector<std::string> pieces, int delayMs = 25) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunked = true;
  // Every piece carries the same delay, so a stream of n pieces spans about n × delayMs.
  for (auto& p : pieces) r.chunks.push_back({std::move(p), std::chrono::milliseconds(delayMs)});
  return r;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device values name the directory, so separate test runs are unlikely to share a
    // database.
    dir = std::filesystem::temp_directory_path() / ("zv-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    db = storage::openDatabaseFile(dir.string());
    storage = std::make_unique<storage::StorageServices>(loop, *db, storage::StoragePaths{dir.string(), dir.string()}, kv);
    // ASSERT in SetUp ends the test early when storage cannot open.
    ASSERT_TRUE(storage->open());
    http = std::make_unique<HttpClient>(loop);
    scheduler = std::make_unique<providers::LoopScheduler>(loop);
    memory = std::make_unique<MemoryStateStore>(kv);
    toolDb = std::make_unique<tools::ToolDatabase>(storage->store);

    // settings is read through a lambda on every use, so tests can change it after the engine is
    // built. Summaries are off by default, which means no title request.
    settings = Json{{"currentProvider", "fake"}, {"currentModel", "m1"}, {"enableAiSummary", false}};
    provider.key = "fake";
    provider.displayName = "Fake";
    provider.apiKey = "sk-test";
    // The base URL must be known before buildEngine, because providers() returns a copy of
    // provider each time it is called.
    provider.baseUrl = server.url("/v1");
    provider.selectedModels = {"m1"};

    storage->store.onCommit([this](const storage::ChangeList& changes) {
      for (const auto& c : changes)
        if (c.table && c.table->name == "zv_messages") writes.push_back(c.after ? *c.after : Json{{"deleted", c.key}});
    });
    buildEngine();
  }

  void buildEngine() {
    EngineDeps deps{loop,         storage->chats, storage->messages, storage->chatData, storage->messageData, busy,
                    storage->versions, storage->trash};
    deps.settings = [this] { return settings; };
    deps.providers = [this](const std::string& key) -> std::optional<providers::ProviderRecord> {
      if (key == provider.key) return provider;
      return std::nullopt;
    };
    providers::ModelClientContext ctx{*http, *scheduler};
    // With retries off, a failing response produces exactly one request, and each scripted
    // response is consumed once.
    ctx.retry.maxRetries = 0;
    // Each config gets a new client. The starter captures its shared_ptr, so the client lives as
    // long as the starter.
    deps.streams = [ctx](const providers::ModelClientConfig& config) -> StreamStarter {
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(ctx, config);
      return [client](providers::ModelRequest req, providers::EventSink ev, std::function<void()> close) {
        return client->stream(std::move(req), std::move(ev), std::move(close));
      };
    };
    deps.generate = [ctx](const providers::ModelClientConfig& config, providers::ModelRequest req,
                          std::function<void(providers::GenerateOutcome)> done) {
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(ctx, config);
      // The completion captures client, which holds a reference to it for as long as the
      // completion exists.
      return client->generate(std::move(req), [client, done](providers::GenerateOutcome out) { done(std::move(out)); });
    };
    deps.memory = memory.get();
    deps.toolRegistry = toolDb.get();
    deps.builtIns = &builtIns;
    // A test-installed mcpTools answers first. Otherwise extraTools is offered, or nullopt when it
    // is empty.
    deps.mcpTools = [this](const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)> done) {
      if (mcpTools) return mcpTools(chatId, std::move(done));
      done(extraTools.empty() ? std::nullopt : std::optional<tools::ToolSet>(extraTools));
    };
    engine = std::make_unique<ChatEngine>(std::move(deps));
  }

  // The engine and HTTP client go before the server stops, and storage before its database.
  // remove_all takes an error_code, so a leftover file cannot throw during cleanup.
  void TearDown() override {
    engine.reset();
    http.reset();
    server.stop();
    storage.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // ---- helpers ----
  template <class F>
  Json await(F&& start, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<Json> out;
    start([&](Json r) { out = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, timeout)) << "no answer";
    return out.value_or(Json());
  }

  std::string newChat(const std::string& title = "") {
    Json r = engine->createChat(title);
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    return r["chat"]["id"].get<std::string>();
  }

  Json send(const std::string& chatId, Json prompt) {
    Json r = await([&](auto done) { engine->runs().send(chatId, std::move(prompt), std::nullopt, std::nullopt, done); });
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    return r;
  }

  bool waitIdle(const std::string& chatId, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Idle means the chat's busy mark is clear and no run is active in any chat, since activeRuns
    // is not per chat.
    return loop.runUntil([&] { return !busy.isBusy(chatId) && engine->runs().activeRuns() == 0; }, timeout);
  }

  std::vector<Json> messagesOf(const std::string& chatId) {
    auto r = storage->messages.getChatMessages(chatId);
    // A failed read yields an empty list, so size assertions fail instead of throwing.
    return r ? r.value() : std::vector<Json>{};
  }

  Json chatOf(const std::string& chatId) {
    auto r = storage->chats.getChatById(chatId);
    // Returns null Json when the read fails or the chat does not exist.
    return r && r.value() ? *r.value() : Json();
  }

  // Every stored state of one message, in write order.
  std::vector<Json> historyOf(const std::string& messageId) {
    std::vector<Json> out;
    for (const auto& w : writes)
      if (w.value("id", std::string()) == messageId) out.push_back(w);
    return out;
  }

  std::filesystem::path dir;
  // The loop is declared before every member that takes it, so it is destroyed after all of them.
  Loop loop;
  FakeHttpServer server;
  storage::MemoryKv kv;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<storage::StorageServices> storage;
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<providers::LoopScheduler> scheduler;
  std::unique_ptr<MemoryStateStore> memory;
  std::unique_ptr<tools::ToolDatabase> toolDb;
  tools::BuiltInTools builtIns;
  tools::ToolSet extraTools;
  // When set, answers the chat's MCP tools instead of `extraTools`.
  std::function<void(const std::string&, std::function<void(std::optional<tools::ToolSet>)>)> mcpTools;
  BusyMarks busy;
  Json settings;
  providers::ProviderRecord provider;
  // Holds message rows in commit order. It is appended to by the commit hook and read by
  // historyOf.
  std::vector<Json> writes;
  std::unique_ptr<ChatEngine> engine;
};

}  // namespace zv::engine::test
