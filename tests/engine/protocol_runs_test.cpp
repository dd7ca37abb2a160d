// One run per protocol kind, end to end: recorded streams of each service served on
// loopback, through the real client, into stored messages.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace zv::engine;
using namespace zv::engine::test;
using zv::Json;

class ProtocolRunsTest : public EngineFixture {};

TEST_F(ProtocolRunsTest, EveryProtocolKindStreamsIntoStoredMessages) {
  Json manifest = Json::parse(zv::test::readFixture("providers/manifest.json"));
  const std::set<std::string> wanted = {"chat_text_usage", "chat_reasoning_tools", "responses_text",
                                        "anthropic_thinking_tool", "gemini_text", "ollama_text"};
  int ran = 0;
  for (const auto& c : manifest["cases"]) {
    if (!wanted.count(c["name"].get<std::string>())) continue;
    SCOPED_TRACE(c["name"].get<std::string>());
    ++ran;
    provider.key = c["provider"];
    provider.selectedModels = {c["model"].get<std::string>()};
    settings["currentProvider"] = c["provider"];
    settings["currentModel"] = c["model"];
    server.enqueue(ScriptedResponse::stream(zv::test::readFixture("providers/" + c["stream"].get<std::string>()),
                                            c["contentType"], 64, std::chrono::milliseconds(2)));
    std::string chat = newChat();
    std::string aid = send(chat, "hello")["assistantMessage"]["id"];
    ASSERT_TRUE(waitIdle(chat));
    auto msgs = messagesOf(chat);
    ASSERT_GE(msgs.size(), 2u);
    const Json& first = msgs[1];
    EXPECT_EQ(first["id"], aid);
    EXPECT_EQ(first["status"], "completed") << first.dump();
    EXPECT_EQ(first["content"], c["text"]);
    if (!c["reasoning"].get<std::string>().empty()) { EXPECT_EQ(first.value("thinkContent", ""), c["reasoning"]); }
    // Calls of tools this run does not offer end as failed calls, never as a failed run.
    std::size_t toolMessages = 0;
    for (const auto& m : msgs)
      if (m["role"] == "tool") {
        ++toolMessages;
        EXPECT_NE(m["toolInvocation"]["output"]["value"].get<std::string>().find("unavailable tool"), std::string::npos);
      }
    EXPECT_EQ(toolMessages, c["toolCalls"].size());
    EXPECT_TRUE(msgs.back().contains("usage") || first.contains("usage"));
  }
  EXPECT_EQ(ran, 6);
}

// A thinking Gemini model signs its calls; the next step must send each call back with
// its signature, or the service refuses it.
TEST_F(ProtocolRunsTest, GeminiCallsGoBackWithTheirThoughtSignature) {
  provider.key = "google";
  provider.selectedModels = {"gemini-2.5-flash"};
  settings["currentProvider"] = "google";
  settings["currentModel"] = "gemini-2.5-flash";
  for (const char* stream : {"gemini_tool.sse", "gemini_text.sse"}) {
    server.enqueue(ScriptedResponse::stream(zv::test::readFixture(std::string("providers/") + stream),
                                            "text/event-stream", 64, std::chrono::milliseconds(2)));
  }
  std::string chat = newChat();
  send(chat, "weather?");
  ASSERT_TRUE(waitIdle(chat));
  ASSERT_EQ(server.requests().size(), 2u);
  Json contents = server.requests().at(1).json()["contents"];
  Json call;
  for (const auto& turn : contents)
    for (const auto& part : turn["parts"])
      if (part.contains("functionCall")) call = part;
  EXPECT_EQ(call["functionCall"]["name"], "get_weather") << contents.dump();
  EXPECT_EQ(call["thoughtSignature"], "Cs0B") << contents.dump();
}
