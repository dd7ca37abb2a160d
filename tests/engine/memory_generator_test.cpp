// Memory generation against a scripted model service that records each request.
#include "engine/memory_generator.hpp"

#include <gtest/gtest.h>

#include "engine/engine_fixture.hpp"
#include "engine/memory_text.hpp"
#include "storage/text.hpp"

namespace zv::engine::test {
namespace {

using Providers = std::map<std::string, providers::ProviderRecord>;

// time becomes the chat's creation time and the base for its message timestamps. messages holds
// (role, content) pairs in order.
struct SeedChat {
  std::int64_t time;
  std::vector<std::pair<std::string, Json>> messages;  // role, content
};

// Builds a minimal non-streamed OpenAI-style chat completion with a single choice that stops.
Json completion(const std::string& text) {
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})}};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Puts "\n---\n" only between pieces. For example, {"a","b"} gives "a\n---\nb", the form
// memoryUserMessage receives.
std::string joinPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "\n---\n") + p;
  return out;
}

// Wires a MemoryGenerator to the fixture's loop, chat and message data, memory store and HTTP
// client. The settings lambda reads the member at call time, so each case's edits take effect.
class MemoryGeneratorTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    MemoryGeneratorDeps deps{loop, storage->chatData, storage->messageData, *memory};
    deps.settings = [this] { return settings; };
    // Looks up the fixture's own provider first, then otherProviders, and otherwise gives nullopt.
    deps.providers = [this](const std::string& key) -> std::optional<providers::ProviderRecord> {
      if (key == provider.key) return provider;
      if (auto it = otherProviders.find(key); it != otherProviders.end()) return it->second;
      return std::nullopt;
    };
    providers::ModelClientContext ctx{*http, *scheduler};
    // Retries are off, so a 500 fails at once and each case sends exactly zero or one request.
    ctx.retry.maxRetries = 0;
    deps.request = [ctx](const providers::ModelClientConfig& config, providers::ModelRequest req,
                         std::function<void(providers::GenerateOutcome)> done) {
      // The client is captured in the completion callback so that it lives until the outcome
      // arrives.
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(ctx, config);
      return client->generate(std::move(req), [client, done](providers::GenerateOutcome out) { done(std::move(out)); });
    };
    generator = std::make_unique<MemoryGenerator>(std::move(deps));
  }

  // The generator is dropped before the base teardown because it holds references into the loop
  // and storage.
  void TearDown() override {
    generator.reset();
    EngineFixture::TearDown();
  }

  // Message ids m1, m2 and so on count across all seeded chats, so they stay unique. Timestamps
  // start one after the chat time and rise by one per message, so a chat at 1000 with two messages
  // gets 1001 and 1002. A failed ASSERT returns only from seed.
  void seed(const std::vector<SeedChat>& chats) {
    int n = 0;
    for (const auto& c : chats) {
      storage::NewChat args;
      args.time = c.time;
      auto created = storage->chats.createNewChat(args);
      ASSERT_TRUE(created) << created.message();
      std::optional<std::string> id = created.value()["id"].get<std::string>();
      std::int64_t stamp = c.time;
      for (const auto& [role, content] : c.messages) {
        Json m{{"id", "m" + std::to_string(++n)}, {"chatId", *id}, {"role", role}, {"content", content},
               {"timestamp", ++stamp}, {"status", "completed"}};
        ASSERT_TRUE(storage->messages.addMessage(m));
      }
    }
  }

  // Waits up to 20 s for generateMemory's result.
  Json generate() {
    return await([&](auto done) { generator->generateMemory(done); }, std::chrono::seconds(20));
  }

  Providers otherProviders;
  std::unique_ptr<MemoryGenerator> generator;
};

// setup may be null. If expectedUserText is nullopt, no request is expected. If expectedError is
// empty, the case expects success. The defaults fit the fixture's own OpenAI-style provider.
struct MemoryCase {
  const char* name;
  std::vector<SeedChat> chats;
  std::function<void(Json& settings, Providers& others, const std::string& serverUrl)> setup;
  std::optional<std::string> expectedUserText;       // the collected messages; nullopt: no request
  std::string expectedError;                         // "" = success
  std::string expectedModel = "m1";
  std::string expectedPath = "/v1/chat/completions";
};

TEST_F(MemoryGeneratorTest, CollectsTheRecentUserWordsWithinTheBudget) {
  std::vector<SeedChat> many;
  std::vector<std::string> newestTwenty;
  // Chat i is created at i*1000 with one user message. The expected list runs from chat-25 down to
  // chat-6, so the newest chat comes first and the five oldest are dropped.
  for (int i = 1; i <= 25; ++i) many.push_back({i * 1000, {{"user", "chat-" + std::to_string(i)}}});
  for (int i = 25; i >= 6; --i) newestTwenty.push_back("chat-" + std::to_string(i));

  // Newest chat: nine cut pieces (4527 units), the tenth would pass 5000 and ends the walk of
  // that chat; the next chat adds 400 (4927) and stops at a piece that would pass; the chat
  // after that fills the budget to exactly 5000, which ends the whole walk.
  std::vector<std::pair<std::string, Json>> longOnes;
  for (int i = 0; i < 10; ++i) longOnes.push_back({"user", repeat(std::string(1, char('a' + i)), 600)});
  std::vector<std::string> budgetPieces;
  // A 600-letter message is cut to 500 units plus "...", which is 503 units. Nine of these make
  // 4527. The tenth would reach 5030. Then 400 "p" make 4927, 100 "q" would make 5027 so "q" and
  // "short" are dropped, and 73 "r" reach exactly 5000. The separators are not counted.
  for (int i = 0; i < 9; ++i) budgetPieces.push_back(repeat(std::string(1, char('a' + i)), 500) + "...");
  budgetPieces.push_back(repeat("p", 400));
  budgetPieces.push_back(repeat("r", 73));

  // The emoji case holds 300 emoji of two UTF-16 units each, 600 units in all, which are cut at
  // 500 units, so 250 emoji and "...". In the image case the image-only and whitespace-only
  // messages add nothing, and the mixed message adds only its text.
  const std::vector<MemoryCase> cases = {
      {"only the 20 most recent chats", many, nullptr, joinPieces(newestTwenty), ""},
      {"budget of 5000 units",
       {{4000, longOnes},
        {3000, {{"user", repeat("p", 400)}, {"user", repeat("q", 100)}, {"user", "short"}}},
        {2000, {{"user", repeat("r", 73)}}},
        {1000, {{"user", "never read"}}}},
       nullptr, joinPieces(budgetPieces), ""},
      {"an emoji counts two units",
       {{1000, {{"user", repeat("😀", 300)}}}}, nullptr, repeat("😀", 250) + "...", ""},
      {"assistant and tool messages and images are left out",
       {{1000,
         {{"user", "hello"},
          {"assistant", "assistant words"},
          {"tool", "tool words"},
          {"user", Json::array({{{"type", "image"}, {"imageId", 1}, {"alt", "a.png"}, {"mimeType", "image/png"}}})},
          {"user", Json::array({"text and", {{"type", "image"}, {"imageId", 2}}})},
          {"user", "   "}}}},
       nullptr, joinPieces({"hello", "text and "}), ""},
      {"a chat of images only is no chat",
       {{1000, {{"user", Json::array({{{"type", "image"}, {"imageId", 1}}})}, {"assistant", "words"}}}}, nullptr,
       std::nullopt, kNoChats},
      {"no chat at all", {}, nullptr, std::nullopt, kNoChats},
      {"separate memory model switched on but blank: the current model",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) {
         stored["enableSeparateMemoryModel"] = true;
         stored["memoryModel"] = "   ";
         stored["memoryProvider"] = "fake";
       },
       "hi", ""},
      {"separate memory model switched on and set",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) {
         stored["enableSeparateMemoryModel"] = true;
         stored["memoryModel"] = "m2";
         stored["memoryProvider"] = "fake";
       },
       "hi", "", "m2"},
      {"separate memory model set but switched off",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) {
         stored["enableSeparateMemoryModel"] = false;
         stored["memoryModel"] = "m2";
       },
       "hi", "", "m1"},
      {"ollama needs no key",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) {
         providers::ProviderRecord ollama;
         ollama.key = "ollama";
         ollama.providerType = "ollama";
         ollama.baseUrl = url;
         others["ollama"] = ollama;
         stored["currentProvider"] = "ollama";
         stored["currentModel"] = "llama3";
       },
       "hi", "", "llama3", "/api/chat"},
      {"openai without a key",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) {
         stored["currentProvider"] = "openai";
         stored["currentModel"] = "gpt-4o";
       },
       std::nullopt, kNoModelConfig},
      {"nothing selected falls back to openai, which has no key",
       {{1000, {{"user", "hi"}}}},
       [](Json& stored, Providers& others, const std::string& url) { stored = Json::object(); }, std::nullopt, kNoModelConfig},
  };

  // Every case starts from the same settings and from empty chats, messages, memory and extra
  // providers. The request count is read before each case because the server keeps its history
  // across cases.
  const Json baseSettings = settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage->store.table("zv_messages").clear();
    storage->store.table("zv_chats").clear();
    memory->clearMemory();
    settings = baseSettings;
    otherProviders.clear();
    const std::size_t before = server.requestCount();
    seed(c.chats);
    if (c.setup) c.setup(settings, otherProviders, server.url());
    // The Ollama path gets an Ollama-shaped reply and every other path an OpenAI completion. Both
    // carry the same text, so the stored memory check holds for both.
    server.setHandler([](const zv::test::CapturedRequest& req) {
      if (req.target == "/api/chat")
        return ScriptedResponse::json(200, {{"message", {{"role", "assistant"}, {"content", "User likes tests."}}},
                                            {"done", true}});
      return ScriptedResponse::json(200, completion("User likes tests."));
    });

    Json result = generate();
    // The generating flag must be cleared after every outcome, failures included.
    EXPECT_FALSE(memory->load().isGenerating);
    if (!c.expectedError.empty()) {
      EXPECT_FALSE(result.value("success", true)) << result.dump();
      EXPECT_EQ(result.value("error", ""), c.expectedError);
      // Error cases must fail before any request is sent and must leave the cleared memory empty.
      EXPECT_EQ(server.requestCount(), before);
      EXPECT_EQ(memory->load().content, "");
      continue;
    }
    ASSERT_TRUE(result.value("success", false)) << result.dump();
    ASSERT_EQ(server.requestCount(), before + 1);
    auto req = server.requests().back();
    EXPECT_EQ(req.target, c.expectedPath);
    Json body = req.json();
    EXPECT_EQ(body.value("model", ""), c.expectedModel);
    EXPECT_NE(body.value("stream", false), true);
    // OpenAI-style bodies put temperature at the top level, while Ollama bodies nest it under
    // options.
    const Json& temperature = body.contains("temperature") ? body["temperature"] : body["options"]["temperature"];
    EXPECT_DOUBLE_EQ(temperature.get<double>(), 0.3);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // The memory was cleared for this case, so the first-time prompt is expected.
    EXPECT_EQ(body["messages"][0]["content"], memorySystemPrompt(""));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"], "以下是用户最近的聊天发言：\n" + *c.expectedUserText);
    EXPECT_EQ(memory->load().content, "User likes tests.");
  }
}

// An existing memory of only whitespace selects the first-time prompt, the same as none. With an
// empty old memory, memoryUserMessage is just the lead-in line followed by the collected text.
TEST_F(MemoryGeneratorTest, PromptsAreTheFixedTexts) {
  EXPECT_EQ(memorySystemPrompt(" \n"),
            "你是一个记忆助手。请根据用户的聊天历史，提取关于该用户的关键信息，生成一段简洁的记忆摘要。"
            "这段记忆将用于在后续对话中帮助 AI 更好地了解用户。\n\n要求：\n"
            "- 提取用户的偏好、习惯、背景信息、常见需求等\n"
            "- 使用第三人称（\"用户\"）描述，例如\"用户是一名前端开发者\"、\"用户偏好使用 TypeScript\"\n"
            "- 简洁明了，按要点分行\n"
            "- 不要包含具体的对话内容，只提取有价值的用户特征\n"
            "- 总长度控制在 500 字以内");
  EXPECT_EQ(memorySystemPrompt("old"),
            "你是一个记忆助手。请根据已有的记忆和新的聊天历史，更新关于该用户的记忆摘要。"
            "这段记忆将用于在后续对话中帮助 AI 更好地了解用户。\n\n要求：\n"
            "- 保留已有记忆中仍然有效的信息\n"
            "- 整合新聊天中发现的用户特征\n"
            "- 如果新信息与旧信息矛盾，以新信息为准\n"
            "- 使用第三人称（\"用户\"）描述，例如\"用户是一名前端开发者\"、\"用户偏好使用 TypeScript\"\n"
            "- 简洁明了，按要点分行\n"
            "- 总长度控制在 500 字以内");
  EXPECT_EQ(memoryUserMessage("", "a\n---\nb"), "以下是用户最近的聊天发言：\na\n---\nb");
  EXPECT_EQ(memoryUserMessage("old", "a"), "已有记忆：\nold\n\n新的聊天记录中用户的发言：\na");
}

// The existing memory is sent in both the system prompt and the user message. A whitespace-only
// answer still counts as success but leaves the content and lastUpdated untouched.
TEST_F(MemoryGeneratorTest, UpdateSendsTheExistingMemoryAndABlankAnswerKeepsIt) {
  seed({{1000, {{"user", "I write C++"}}}});
  memory->setMemory("User writes Go.");
  auto stamped = memory->load().lastUpdated;
  server.enqueue(ScriptedResponse::json(200, completion("  \n\t ")));

  Json result = generate();
  EXPECT_TRUE(result.value("success", false)) << result.dump();
  Json body = server.requests().at(0).json();
  EXPECT_EQ(body["messages"][0]["content"], memorySystemPrompt("User writes Go."));
  EXPECT_EQ(body["messages"][1]["content"], "已有记忆：\nUser writes Go.\n\n新的聊天记录中用户的发言：\nI write C++");
  MemoryState after = memory->load();
  EXPECT_EQ(after.content, "User writes Go.");
  EXPECT_EQ(after.lastUpdated, stamped);
  EXPECT_FALSE(after.isGenerating);
}

// The HTTP 500 ends the request with an error that carries the server's message and the errorKey
// "memory.generateFailed", and the stored memory stays as it was.
TEST_F(MemoryGeneratorTest, AFailedRequestKeepsTheMemory) {
  seed({{1000, {{"user", "hi"}}}});
  memory->setMemory("kept");
  server.enqueue(ScriptedResponse::json(500, {{"error", {{"message", "overloaded"}}}}));

  Json result = generate();
  EXPECT_FALSE(result.value("success", true));
  EXPECT_NE(result.value("error", "").find("overloaded"), std::string::npos) << result.dump();
  EXPECT_EQ(result.value("errorKey", ""), "memory.generateFailed");
  EXPECT_EQ(memory->load().content, "kept");
  EXPECT_FALSE(memory->load().isGenerating);
}

// The first reply stalls for 30 s, so the generation stays running. A second call during it is
// refused with kAlreadyGenerating. cancel returns true while a generation runs and false once none
// does.
TEST_F(MemoryGeneratorTest, RunningGenerationIsSharedCancellableAndLeavesTheMemory) {
  seed({{1000, {{"user", "hi"}}}});
  memory->setMemory("kept");
  ScriptedResponse silent;
  silent.headers = {{"Content-Type", "application/json"}};
  silent.chunked = true;
  silent.stallFor = std::chrono::seconds(30);
  server.enqueue(silent);

  std::optional<Json> first;
  generator->generateMemory([&](Json r) { first = std::move(r); });
  ASSERT_TRUE(loop.runUntil([&] { return server.requestCount() == 1; }));
  EXPECT_TRUE(memory->load().isGenerating);  // every window sees it through the stored state

  Json second = generate();
  EXPECT_EQ(second.value("error", ""), kAlreadyGenerating);

  EXPECT_TRUE(generator->cancel());
  // The first call's callback still fires after the cancel, with the cancelled error and flag.
  ASSERT_TRUE(loop.runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first->value("error", ""), kGenerationCancelled);
  EXPECT_TRUE(first->value("cancelled", false));
  EXPECT_EQ(memory->load().content, "kept");
  EXPECT_FALSE(memory->load().isGenerating);
  EXPECT_FALSE(generator->cancel());
}

// A true isGenerating flag left in storage is reset by clearStaleFlag even though no generation is
// running.
TEST_F(MemoryGeneratorTest, AStaleFlagFromAnEndedProcessIsCleared) {
  memory->setGenerating(true);
  generator->clearStaleFlag();
  EXPECT_FALSE(memory->load().isGenerating);
}

}  // namespace
}  // namespace zv::engine::test
