// Model clients against the loopback fake server: recorded streams of every
// protocol, error answers, retries, stalls and cancellation.
#include "providers/model_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_http_server.hpp"
#include "util/loop.hpp"

using namespace std::chrono_literals;
using namespace zv::providers;
using zv::Json;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;
using T = StreamEvent::Type;

namespace {

// Fires retry waits at once and records them.
class FakeScheduler : public Scheduler {
 public:
  // after() never waits: it records the delay and posts the callback to the next loop turn.
  // cancel() only marks the id, and the posted task checks the mark when it runs, so a cancel made
  // before that turn stops the callback. Ids start at 1.
  explicit FakeScheduler(zv::Loop& loop) : loop_(loop) {}
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    delays.push_back(delay);
    TimerId id = ++next_;
    loop_.post([this, id, fn = std::move(fn)] {
      if (!cancelled_.count(id)) fn();
    });
    return id;
  }
  void cancel(TimerId id) override { cancelled_.insert(id); }
  // Every requested delay, in call order; the retry tests compare the whole vector.
  std::vector<std::chrono::milliseconds> delays;

 private:
  zv::Loop& loop_;
  TimerId next_ = 0;
  std::set<TimerId> cancelled_;
};

// What a stream added up to, plus checks that the event order is valid.
struct Transcript {
  std::string text, reasoning;
  std::vector<StreamEvent> toolCalls;
  std::vector<std::string> errors;
  std::optional<StreamEvent> finish;
  std::string responseId, modelId;
  bool closed = false;
  std::vector<std::string> orderProblems;
  // Ids of segments that have started but not yet ended, one set per kind.
  std::set<std::string> openText, openReasoning, openTools;
  // Counts every event, including any after Finish; the cancel test uses it to see that nothing
  // more arrived.
  std::size_t eventCount = 0;

  // Any event after Finish is flagged. Only text starts are checked for repeats, while reasoning
  // and tool starts just insert. ToolCall is recorded without checking for an open tool segment,
  // and an Error without a payload is recorded as "?".
  void add(const StreamEvent& e) {
    ++eventCount;
    if (finish) orderProblems.push_back("event after finish");
    switch (e.type) {
      case T::TextStart: if (!openText.insert(e.id).second) orderProblems.push_back("text started twice"); break;
      case T::TextDelta: if (!openText.count(e.id)) orderProblems.push_back("text delta outside segment"); text += e.delta; break;
      case T::TextEnd: if (!openText.erase(e.id)) orderProblems.push_back("text end without start"); break;
      case T::ReasoningStart: openReasoning.insert(e.id); break;
      case T::ReasoningDelta: if (!openReasoning.count(e.id)) orderProblems.push_back("reasoning outside segment"); reasoning += e.delta; break;
      case T::ReasoningEnd: if (!openReasoning.erase(e.id)) orderProblems.push_back("reasoning end without start"); break;
      case T::ToolInputStart: openTools.insert(e.id); break;
      case T::ToolInputDelta: if (!openTools.count(e.id)) orderProblems.push_back("tool delta outside call"); break;
      case T::ToolInputEnd: if (!openTools.erase(e.id)) orderProblems.push_back("tool end without start"); break;
      case T::ToolCall: toolCalls.push_back(e); break;
      case T::ResponseMetadata: responseId = e.responseId; modelId = e.modelId; break;
      case T::Finish:
        if (!openText.empty() || !openReasoning.empty() || !openTools.empty()) orderProblems.push_back("finish with open segments");
        finish = e;
        break;
      case T::Error: errors.push_back(e.error ? e.error->message : "?"); break;
    }
  }
};

// loop is declared first because http and scheduler take it by reference in their initialisers.
class ModelClientTest : public ::testing::Test {
 protected:
  zv::Loop loop;
  zv::HttpClient http{loop};
  FakeScheduler scheduler{loop};
  FakeHttpServer server;

  // The default stall limit is 300000 ms, five minutes, far beyond any test; the stall test passes
  // 250 ms.
  ModelClientContext ctx(std::chrono::milliseconds stall = 300000ms) {
    ModelClientContext c{http, scheduler};
    c.stallTimeout = stall;
    return c;
  }

  // "openrouter" gets "/api/v1" on the fake server and every other provider gets "/v1". Pass "" as
  // key for the missing-key cases.
  ModelClientConfig config(const std::string& provider, const std::string& model, std::string key = "sk-test-key") {
    ModelClientConfig c;
    c.provider = provider;
    c.model = model;
    c.apiKey = key;
    c.baseURL = server.url(provider == "openrouter" ? "/api/v1" : "/v1");
    return c;
  }

  static ModelRequest hello() {
    ModelRequest r;
    r.messages.push_back({"user", {ModelPart::makeText("Hello")}});
    return r;
  }

  // Waits up to ten seconds for the close callback and returns whatever was gathered. When handle
  // is given, it receives the call so a test can cancel it.
  Transcript runStream(ModelClient& client, ModelRequest req, std::shared_ptr<ModelCall>* handle = nullptr) {
    Transcript t;
    auto call = client.stream(std::move(req), [&](const StreamEvent& e) { t.add(e); }, [&] { t.closed = true; });
    if (handle) *handle = call;
    EXPECT_TRUE(loop.runUntil([&] { return t.closed; }, 10s));
    return t;
  }
};

}  // namespace

// Each manifest case names a provider, a model, a recorded body and a content type, plus the
// expected text, reasoning, tool calls, finish reason and usage. Each case is served at three
// chunk sizes, so any result that depends on where the body is split shows up as a mismatch.
TEST_F(ModelClientTest, RecordedStreamsOfEveryProtocol) {
  Json manifest = Json::parse(zv::test::readFixture("providers/manifest.json"));
  for (const auto& c : manifest["cases"]) {
    for (std::size_t chunkSize : {std::size_t(0), std::size_t(7), std::size_t(1)}) {
      SCOPED_TRACE(c["name"].get<std::string>() + " chunk " + std::to_string(chunkSize));
      std::string body = zv::test::readFixture("providers/" + c["stream"].get<std::string>());
      server.enqueue(ScriptedResponse::stream(body, c["contentType"], chunkSize));
      auto client = createModelClient(ctx(), config(c["provider"], c["model"]));
      Transcript t = runStream(*client, hello());

      // The message after << is built only when the check fails, so front() is reached only on a
      // non-empty vector.
      EXPECT_TRUE(t.orderProblems.empty()) << t.orderProblems.front();
      EXPECT_TRUE(t.errors.empty()) << t.errors.front();
      EXPECT_EQ(t.text, c["text"].get<std::string>());
      EXPECT_EQ(t.reasoning, c["reasoning"].get<std::string>());
      ASSERT_EQ(t.toolCalls.size(), c["toolCalls"].size());
      // A call completes when its arguments parse, so calls may finish out of start order.
      std::sort(t.toolCalls.begin(), t.toolCalls.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      for (std::size_t i = 0; i < t.toolCalls.size(); ++i) {
        const auto& want = c["toolCalls"][i];
        // The expected id is compared only when the manifest gives one; otherwise the client must
        // still supply a non-empty id.
        if (want.contains("id")) { EXPECT_EQ(t.toolCalls[i].id, want["id"].get<std::string>()); }
        EXPECT_FALSE(t.toolCalls[i].id.empty());
        EXPECT_EQ(t.toolCalls[i].toolName, want["name"].get<std::string>());
        EXPECT_EQ(t.toolCalls[i].input, want["input"]);
        // A case without providerMetadata expects null.
        EXPECT_EQ(t.toolCalls[i].providerMetadata, want.value("providerMetadata", Json()));
      }
      ASSERT_TRUE(t.finish);
      EXPECT_EQ(t.finish->finishReason, c["finishReason"].get<std::string>());
      const auto& u = c["usage"];
      const auto& got = t.finish->usage;
      // Usage counts are checked only where the manifest lists them. The total must still equal
      // input plus output, with a missing count taken as 0, and the raw usage must be kept.
      if (u.contains("inputTokens")) { EXPECT_EQ(got.inputTokens, u["inputTokens"].get<long>()); }
      if (u.contains("outputTokens")) { EXPECT_EQ(got.outputTokens, u["outputTokens"].get<long>()); }
      if (u.contains("cacheReadTokens")) { EXPECT_EQ(got.cacheReadTokens, u["cacheReadTokens"].get<long>()); }
      if (u.contains("reasoningTokens")) { EXPECT_EQ(got.reasoningTokens, u["reasoningTokens"].get<long>()); }
      EXPECT_EQ(got.totalTokens(), got.inputTokens.value_or(0) + got.outputTokens.value_or(0));
      EXPECT_FALSE(got.raw.is_null());
    }
  }
}

// Header names come out lowercased, and repeated headers are joined with ", ", so the two "Via"
// values give "a, b". The event stream's content type is included. Headers that carry credentials
// or cookies are dropped, both Set-Cookie lines among them.
TEST_F(ModelClientTest, FinishCarriesTheResponseHeadersWithoutSecrets) {
  ScriptedResponse r = ScriptedResponse::sse(zv::test::readFixture("providers/chat_text_usage.sse"));
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Request-Id", "req-1"},
           {"Set-Cookie", "a=b"},
           {"Set-Cookie", "c=d"},
           {"Authorization", "Bearer sk-leak"},
           {"Proxy-Authenticate", "Basic"},
           {"X-Api-Key", "sk-leak"},
           {"X-Session-Token", "tok"},
           {"X-Ratelimit-Remaining-Tokens", "99"},
           {"Via", "a"},
           {"Via", "b"}})
    r.headers.push_back({name, value});
  server.enqueue(r);
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  Transcript t = runStream(*client, hello());
  ASSERT_TRUE(t.finish);
  const Json& h = t.finish->headers;
  EXPECT_EQ(h.value("x-request-id", ""), "req-1");
  EXPECT_EQ(h.value("x-ratelimit-remaining-tokens", ""), "99");
  EXPECT_EQ(h.value("via", ""), "a, b");
  EXPECT_EQ(h.value("content-type", ""), "text/event-stream");
  for (const char* secret : {"set-cookie", "authorization", "proxy-authenticate", "x-api-key", "x-session-token"})
    EXPECT_FALSE(h.contains(secret)) << secret;
  // Also checks the values: no "leak" may appear anywhere in the dump, whatever header name
  // carried it.
  EXPECT_EQ(h.dump().find("leak"), std::string::npos);
}

// Served in 5-byte pieces. One malformed chunk yields one error event, the text from chunks on
// either side still joins up, and the finish reason becomes "error".
TEST_F(ModelClientTest, MalformedChunkIsAnErrorEventAndTheStreamGoesOn) {
  server.enqueue(ScriptedResponse::sse(zv::test::readFixture("providers/chat_malformed.sse"), 5));
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  Transcript t = runStream(*client, hello());
  EXPECT_EQ(t.text, "before after");
  ASSERT_EQ(t.errors.size(), 1u);
  ASSERT_TRUE(t.finish);
  EXPECT_EQ(t.finish->finishReason, "error");
}

// Call 0 has a name but no id, and call 1 has an id but no function name. Each gives its own
// error, in that order, and the stream finishes with "error".
TEST_F(ModelClientTest, ToolCallWithoutIdIsAStreamError) {
  server.enqueue(ScriptedResponse::sse(
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"x\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c\",\"function\":{}}]}}]}\n\n"
      "data: [DONE]\n\n"));
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  Transcript t = runStream(*client, hello());
  EXPECT_EQ(t.errors, (std::vector<std::string>{"Expected 'id' to be a string.", "Expected 'function.name' to be a string."}));
  EXPECT_EQ(t.finish->finishReason, "error");
}

// The message comes from each provider's error shape: error.message, a plain error string for
// "ollama", and the reason phrase when the body is an array. The body is kept as sent, the URL and
// headers are attached, and the header lookup ignores case.
TEST_F(ModelClientTest, HttpErrorsCarryTheWholeRecord) {
  struct Case { const char* provider; int status; Json body; const char* message; };
  const Case cases[] = {
      {"custom_a_1", 401, {{"error", {{"message", "Incorrect API key provided"}, {"code", "invalid_api_key"}}}}, "Incorrect API key provided"},
      {"anthropic", 404, {{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "model: claude-x"}}}}, "model: claude-x"},
      {"ollama", 404, {{"error", "model 'x' not found"}}, "model 'x' not found"},
      {"gemini", 400, {{"error", {{"code", 400}, {"message", "API key not valid."}, {"status", "INVALID_ARGUMENT"}}}}, "API key not valid."},
      {"openai", 403, Json::array(), "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    server.enqueue(ScriptedResponse::json(c.status, c.body, {{"x-request-id", "req-1"}}));
    auto client = createModelClient(ctx(), config(c.provider, "m"));
    std::shared_ptr<ModelError> err;
    bool closed = false;
    client->stream(hello(), [&](const StreamEvent& e) { if (e.type == T::Error) err = e.error; }, [&] { closed = true; });
    ASSERT_TRUE(loop.runUntil([&] { return closed; }));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->status, c.status);
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->body, c.body.dump());
    EXPECT_NE(err->url.find(server.url()), std::string::npos);
    EXPECT_EQ(zv::findHeader(err->headers, "X-Request-Id"), "req-1");
  }
  EXPECT_EQ(scheduler.delays.size(), 0u);  // none of these is retried
}

// Traced: the 429 carries retry-after 1, so the first wait is 1000 ms. The 500 then gets 4000 ms,
// twice the 2000 ms a first 500 gets in the next test. The 503 is the third attempt, and it ends
// the call with its own message and status.
TEST_F(ModelClientTest, RetriesHonourRetryAfterThenGiveUp) {
  server.enqueue(ScriptedResponse::json(429, {{"error", {{"message", "rate"}}}}, {{"retry-after", "1"}}));
  server.enqueue(ScriptedResponse::json(500, {{"error", {{"message", "boom"}}}}));
  server.enqueue(ScriptedResponse::json(503, {{"error", {{"message", "overloaded"}}}}));
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  std::optional<GenerateOutcome> out;
  client->generate(hello(), [&](GenerateOutcome o) { out = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->error);
  EXPECT_EQ(out->error->message, "Failed after 3 attempts. Last error: overloaded");
  EXPECT_EQ(out->error->status, 503);
  EXPECT_EQ(scheduler.delays, (std::vector<std::chrono::milliseconds>{1000ms, 4000ms}));
  EXPECT_EQ(server.requestCount(), 3u);
}

// A first 500 waits 2000 ms. The second attempt's stream then reads as if nothing had failed, with
// no error event.
TEST_F(ModelClientTest, RetryThenSuccessStreams) {
  server.enqueue(ScriptedResponse::json(500, {{"error", {{"message", "boom"}}}}));
  server.enqueue(ScriptedResponse::sse(zv::test::readFixture("providers/chat_text_usage.sse")));
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  Transcript t = runStream(*client, hello());
  EXPECT_EQ(t.text, "Hello, wörld! 你好");
  EXPECT_TRUE(t.errors.empty());
  EXPECT_EQ(scheduler.delays, (std::vector<std::chrono::milliseconds>{2000ms}));
}

TEST_F(ModelClientTest, MissingKeyFailsBeforeSending) {
  // These providers need a key: each ends with one error event, and no request reaches the server.
  for (const char* provider : {"openai", "deepseek", "anthropic", "gemini"}) {
    auto client = createModelClient(ctx(), config(provider, "m", ""));
    Transcript t = runStream(*client, hello());
    ASSERT_EQ(t.errors.size(), 1u) << provider;
    EXPECT_NE(t.errors[0].find("API key is missing"), std::string::npos);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // The compatible kind just sends no authorisation.
  server.enqueue(ScriptedResponse::sse("data: [DONE]\n\n"));
  auto client = createModelClient(ctx(), config("custom_a_1", "m", ""));
  runStream(*client, hello());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

// The response holds the connection open for 10 s after the first chunk. With a 250 ms stall
// limit, the client ends the stream with an error and keeps the text it already read.
TEST_F(ModelClientTest, StalledStreamEndsWithAClearError) {
  ScriptedResponse r = ScriptedResponse::sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n");
  r.stallFor = 10s;
  server.enqueue(r);
  auto client = createModelClient(ctx(250ms), config("custom_a_1", "m"));
  Transcript t = runStream(*client, hello());
  EXPECT_EQ(t.text, "hi");
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_NE(t.errors[0].find("stall time-out"), std::string::npos) << t.errors[0];
}

// Cancel takes effect at once: active() is false, and no further events or close callback arrive
// in the next 300 ms. The HTTP client has no live request within two seconds.
TEST_F(ModelClientTest, CancelEndsTheCallQuietly) {
  ScriptedResponse r = ScriptedResponse::sse("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n");
  r.stallFor = 10s;
  server.enqueue(r);
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  Transcript t;
  auto call = client->stream(hello(), [&](const StreamEvent& e) { t.add(e); }, [&] { t.closed = true; });
  ASSERT_TRUE(loop.runUntil([&] { return !t.text.empty(); }));
  call->cancel();
  EXPECT_FALSE(call->active());
  auto seen = t.eventCount;
  // An always-false predicate just runs the loop for the given time.
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(t.eventCount, seen);
  EXPECT_FALSE(t.closed);
  EXPECT_TRUE(loop.runUntil([&] { return http.activeCount() == 0; }, 2s));
}

// A real LoopScheduler is used because FakeScheduler would run the retry on the next turn. Here
// the wait is still pending when cancel() runs, and afterwards no outcome is delivered and no
// second request is sent.
TEST_F(ModelClientTest, CancelDuringRetryWaitDropsTheRetry) {
  server.enqueue(ScriptedResponse::json(500, {{"error", {{"message", "boom"}}}}));
  zv::providers::LoopScheduler real(loop);
  ModelClientContext c{http, real};
  auto client = createModelClient(c, config("custom_a_1", "m"));
  std::optional<GenerateOutcome> out;
  auto call = client->generate(hello(), [&](GenerateOutcome o) { out = std::move(o); });
  ASSERT_TRUE(server.waitForRequests(1));
  loop.runUntil([] { return false; }, 200ms);
  call->cancel();
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_FALSE(out);
  EXPECT_EQ(server.requestCount(), 1u);
}

// With a schema, the compatible chat request asks for json_object, and the reply's fenced json
// text is parsed into the result object. Usage of 3 + 2 gives a total of 5.
TEST_F(ModelClientTest, OneShotAndStructuredOutput) {
  server.enqueue(ScriptedResponse::json(200, {{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "```json\n{\"title\":\"Hi\"}\n```"}}}, {"finish_reason", "stop"}}}},
                                              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}}));
  auto client = createModelClient(ctx(), config("custom_a_1", "m"));
  ModelRequest req = hello();
  req.schema = Json{{"type", "object"}, {"properties", {{"title", {{"type", "string"}}}}}};
  std::optional<GenerateOutcome> out;
  client->generate(req, [&](GenerateOutcome o) { out = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->result) << out->error->message;
  EXPECT_EQ(out->result->object, (Json{{"title", "Hi"}}));
  EXPECT_EQ(out->result->finishReason, "stop");
  EXPECT_EQ(out->result->usage.totalTokens(), 5);
  EXPECT_EQ(server.requests()[0].json()["response_format"], (Json{{"type", "json_object"}}));

  // Anthropic with an older family: the forced "json" tool carries the object.
  server.enqueue(ScriptedResponse::json(200, {{"id", "m"}, {"content", {{{"type", "tool_use"}, {"id", "t"}, {"name", "json"}, {"input", {{"title", "T"}}}}}},
                                              {"stop_reason", "tool_use"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}));
  // The "anthropic" client forces a tool named "json" and takes the object from that tool_use
  // input, not from text.
  auto claude = createModelClient(ctx(), config("anthropic", "claude-3-5-haiku-latest"));
  // Reset so that the wait below sees only the second call's outcome.
  out.reset();
  claude->generate(req, [&](GenerateOutcome o) { out = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->result) << out->error->message;
  EXPECT_EQ(out->result->object, (Json{{"title", "T"}}));
  Json sent = server.requests()[1].json();
  EXPECT_EQ(sent["tool_choice"], (Json{{"type", "tool"}, {"name", "json"}}));
}

// Chat chunks of unusual but valid (or invalid) shapes read the same as the plain ones.
TEST(ChatDecoder, ChunkShapes) {
  // Each chunk goes straight into the protocol's decoder, with no HTTP involved, and the test
  // counts the text, reasoning and error events it produces. Each invalid chunk must give exactly
  // one error and no text.
  struct Case { const char* name; std::string chunk; std::string text; std::string reasoning; int errors; };
  auto wrap = [](const std::string& delta) {
    return "{\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"finish_reason\":null}]}";
  };
  // An explicit null reasoning_content suppresses the reasoning field of the same delta, while a
  // null content just reads as no text. With duplicate keys, the last value is taken.
  const std::vector<Case> cases = {
      {"escapes", wrap(R"({"content":"a\n\"b\" \u00e9 \ud83d\ude00 \/"})"), "a\n\"b\" \xC3\xA9 \xF0\x9F\x98\x80 /", "", 0},
      {"null content", wrap(R"({"content":null,"reasoning":"r"})"), "", "r", 0},
      {"null reasoning_content hides reasoning", wrap(R"({"reasoning_content":null,"reasoning":"r","content":"x"})"), "x", "", 0},
      {"non-string content reads empty", wrap(R"({"content":5})"), "", "", 0},
      {"numbers and nesting", "{\"x\":[1,-0.5e+3,{\"y\":[true,false,null]}],\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}", "ok", "", 0},
      {"duplicate keys: last wins", wrap(R"({"content":"first","content":"second"})"), "second", "", 0},
      {"white space everywhere", " { \"choices\" : [ { \"delta\" : { \"content\" : \"w\" } } ] } ", "w", "", 0},
      {"empty choices", "{\"choices\":[]}", "", "", 0},
      {"lone surrogate", wrap(R"({"content":"\ud800x"})"), "", "", 1},
      {"invalid utf-8", wrap("{\"content\":\"\xC3\x28\"}"), "", "", 1},
      {"trailing garbage", wrap(R"({"content":"a"})") + "x", "", "", 1},
      {"control character", wrap("{\"content\":\"a\tb\"}"), "", "", 1},
      {"top-level array", "[1]", "", "", 1},
      {"error object", "{\"error\":{\"message\":\"boom\"}}", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only provider and model are set; no base URL or key is needed to build a decoder.
    ModelClientConfig config;
    config.provider = "custom_a";
    config.model = "m";
    std::string text, reasoning;
    int errors = 0;
    auto decoder = makeProtocol(config)->decoder([&](const StreamEvent& e) {
      if (e.type == T::TextDelta) text += e.delta;
      if (e.type == T::ReasoningDelta) reasoning += e.delta;
      if (e.type == T::Error) ++errors;
    });
    // One complete event ending in a blank line. finish() closes the input before the counts are
    // checked.
    decoder->feed("data: " + c.chunk + "\n\n");
    decoder->finish();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(reasoning, c.reasoning);
    EXPECT_EQ(errors, c.errors);
  }
}
