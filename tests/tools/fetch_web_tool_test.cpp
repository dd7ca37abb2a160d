/*
 * Tests the fetchWeb tool and its helpers. URL normalisation, page text shaping and URI encoding
 * are checked as pure functions; the whole tool is then run against a FakeHttpServer playing the
 * reader service. Each run validates the input against the tool's schema first, so a refused input
 * never reaches the server, then executes the tool and drives the loop until it answers.
 */
#include "tools/fetch_web_tool.hpp"

#include <gtest/gtest.h>

#include "providers/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "tools/tool_input_validation.hpp"
#include "util/loop.hpp"

using namespace std::chrono_literals;
using namespace zv::tools;
using zv::Json;
using zv::test::FakeHttpServer;
using zv::test::ScriptedResponse;

namespace {

// The note appended after text cut at its limit.
const std::string kNote = "\n\n---\n内容已截断，若需更多信息请再次抓取或缩小范围。";

class FetchWebToolTest : public ::testing::Test {
 protected:
  std::string run(const Json& input) {
    ToolDefinition tool = fetchWebTool(http, [this] { return reader.url("/") ; });
    auto check = validateToolInput("fetchWeb", tool, input);
    // The prefix tells schema refusals apart from the tool's own answers.
    if (!check.ok) return "refused: " + check.error;
    std::optional<std::string> out;
    tool.execute(check.input, ToolExecutionContext{}, [&](std::string t) { out = std::move(t); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, 30s));
    return out.value_or("");
  }

  zv::Loop loop;
  zv::HttpClient http{loop};
  FakeHttpServer reader;
};

}  // namespace

TEST(FetchWebNormalise, Addresses) {
  struct Case {
    std::string input;
    std::string url;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com/"},
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1"},
      {"HTTP://Example.COM/Path", "http://example.com/Path"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"https://", ""},
      {"javascript:alert(1)", ""},
  };
  for (const auto& c : cases) {
    auto n = normaliseFetchUrl(c.input);
    if (c.url.empty()) {
      EXPECT_FALSE(n.url) << c.input << " -> " << n.url.value_or("");
      EXPECT_FALSE(n.error.empty());
    } else {
      EXPECT_EQ(n.url.value_or("<refused: " + n.error + ">"), c.url) << c.input;
    }
  }
}

TEST(FetchWebShape, WhitespaceAndLimits) {
  EXPECT_EQ(shapePageText("p1\n\n\np2  \n\t\np3\n", 4500), "p1\np2\np3");
  // Only whitespace runs that end at a line feed are removed; inner and leading spaces on a line
  // stay.
  EXPECT_EQ(shapePageText("a  b\n  c", 4500), "a  b\n  c");  // only runs that end in a line feed
  EXPECT_EQ(shapePageText(std::string(500, 'x'), 500), std::string(500, 'x'));
  // 501 characters exceed the limit of 500, so 500 are kept and the note is added.
  EXPECT_EQ(shapePageText(std::string(501, 'x'), 500), std::string(500, 'x') + kNote);
  // Lengths count UTF-16 units: a character outside the BMP counts two.
  std::string han;
  for (int i = 0; i < 600; ++i) han += "中";
  std::string first500;
  for (int i = 0; i < 500; ++i) first500 += "中";
  EXPECT_EQ(shapePageText(han, 500), first500 + kNote);
  std::string emoji;
  for (int i = 0; i < 250; ++i) emoji += "😀";
  // 250 emoji count as 500 UTF-16 units, exactly the limit, so nothing is cut; one more character
  // tips it over.
  EXPECT_EQ(shapePageText(emoji, 500), emoji);
  EXPECT_EQ(shapePageText(emoji + "x", 500), emoji + kNote);
}

TEST(FetchWebEncode, KeepsReservedCharacters) {
  // An existing escape is encoded again (%20 becomes %2520), the Han character becomes its UTF-8
  // bytes, and ?, &, = and # stay.
  EXPECT_EQ(encodeUri("https://h/a%20b?q=中&x=1#f"), "https://h/a%2520b?q=%E4%B8%AD&x=1#f");
}

TEST_F(FetchWebToolTest, ReadsThePageThroughTheReader) {
  reader.enqueue(ScriptedResponse::text(200, "\n  Title\n\n\nBody line  \n\nEnd  \n"));
  EXPECT_EQ(run({{"url", "example.com/a b?q=1"}}), "**抓取链接**: https://example.com/a%20b?q=1\n\nTitle\nBody line\nEnd");
  auto req = reader.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // The normalised address travels in the reader's path encoded once more, so its %20 arrives as
  // %2520.
  EXPECT_EQ(req.target, "/https://example.com/a%2520b?q=1");
  EXPECT_EQ(req.header("Accept"), "text/plain, text/markdown, text/html;q=0.9");
}

TEST_F(FetchWebToolTest, LimitsAndEmptyPages) {
  reader.enqueue(ScriptedResponse::text(200, std::string(10000, 'a')));
  // Without maxCharacters the text is cut at 4500.
  EXPECT_EQ(run({{"url", "https://example.com"}}),
            "**抓取链接**: https://example.com/\n\n" + std::string(4500, 'a') + kNote);
  reader.enqueue(ScriptedResponse::text(200, std::string(800, 'b')));
  EXPECT_EQ(run({{"url", "https://example.com"}, {"maxCharacters", 800}}),
            "**抓取链接**: https://example.com/\n\n" + std::string(800, 'b'));
  reader.enqueue(ScriptedResponse::text(200, " \n\t \n"));
  EXPECT_EQ(run({{"url", "example.com"}}), "未能从 https://example.com/ 提取到可用内容。");
}

TEST_F(FetchWebToolTest, FailuresBecomeAnswers) {
  reader.enqueue(ScriptedResponse::text(404, "no"));
  EXPECT_EQ(run({{"url", "example.com"}}), "抓取失败：抓取失败：404 Not Found");
  EXPECT_EQ(run({{"url", "https://"}}).rfind("抓取失败：Invalid URL", 0), 0u);
  // Only the 404 request reached the server; the invalid address failed before any request.
  EXPECT_EQ(reader.requestCount(), 1u);  // nothing was sent for the bad address

  // With the server stopped the connection is refused, and that error becomes the answer.
  reader.stop();
  std::string refused = run({{"url", "example.com"}});
  EXPECT_EQ(refused.rfind("抓取失败：ECONNREFUSED", 0), 0u) << refused;
}

TEST_F(FetchWebToolTest, InputOutsideTheSchemaIsRefusedBeforeTheCall) {
  EXPECT_EQ(run({{"url", "a.b"}}), "refused: Invalid input for tool fetchWeb: 请输入有效的网页地址");
  // maxCharacters must be a whole number from 500 to 8000; every refusal here happens before any
  // request is sent.
  EXPECT_EQ(run({{"url", "example.com"}, {"maxCharacters", 499}}).rfind("refused:", 0), 0u);
  EXPECT_EQ(run({{"url", "example.com"}, {"maxCharacters", 8001}}).rfind("refused:", 0), 0u);
  EXPECT_EQ(run({{"url", "example.com"}, {"maxCharacters", 600.5}}).rfind("refused:", 0), 0u);
  EXPECT_EQ(reader.requestCount(), 0u);
}
