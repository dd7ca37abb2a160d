/*
 * Checks the server-sent-events and newline-delimited JSON parsers, which split a byte stream into
 * events or lines. Each parser takes chunks through feed, calls a callback once per complete item,
 * and ends the stream with finish. An optional size cap with an overflow callback bounds how many
 * bytes are buffered. The SSE helpers collect callback events into comparable records and rerun
 * each input at every two-chunk split and byte by byte, so any chunk boundary must give the same
 * events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/ndjson_parser.hpp"
#include "providers/sse_parser.hpp"

using namespace zv::providers;

namespace {

// Copies each callback field into a std::string so results can be compared after parsing; the
// defaulted equality compares type, data and id.
struct Ev {
  std::string type, data, id;
  bool operator==(const Ev&) const = default;
};
// Lets gtest print events in failure messages as {type|data|id}.
std::ostream& operator<<(std::ostream& os, const Ev& e) { return os << "{" << e.type << "|" << e.data << "|" << e.id << "}"; }

// Feeds the chunks in order and then calls finish; an event still missing its blank line is not
// emitted even after finish.
std::vector<Ev> parseSse(const std::vector<std::string>& chunks) {
  std::vector<Ev> out;
  SseParser p([&](const SseEvent& e) { out.push_back({std::string(e.type), std::string(e.data), std::string(e.id)}); });
  for (const auto& c : chunks) p.feed(c);
  p.finish();
  return out;
}

// Every split of the input into two chunks must give the same events as one chunk.
std::vector<Ev> parseAllSplits(const std::string& text) {
  auto whole = parseSse({text});
  // i runs up to text.size() inclusive, so an empty first chunk and an empty second chunk are both
  // tried.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    auto split = parseSse({text.substr(0, i), text.substr(i)});
    EXPECT_EQ(split, whole) << "split at " << i;
  }
  // And byte by byte.
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(parseSse(bytes), whole);
  return whole;
}

}  // namespace

TEST(SseParser, FramingRules) {
  struct Case { const char* name; std::string in; std::vector<Ev> out; };
  // Rules shown below: the default type is message, one space after the colon is stripped, several
  // data lines are joined with \n, comments and unknown or capitalised fields are ignored, an
  // event with no data is not dispatched, the id carries over to later events, and [DONE] comes
  // through as ordinary data.
  const std::vector<Case> cases = {
      {"lf", "data: a\n\n", {{"message", "a", ""}}},
      {"crlf", "data: a\r\n\r\n", {{"message", "a", ""}}},
      {"lone cr", "data: a\r\rdata: b\r\r", {{"message", "a", ""}, {"message", "b", ""}}},
      {"no space", "data:x\n\n", {{"message", "x", ""}}},
      {"two spaces keep one", "data:  x\n\n", {{"message", " x", ""}}},
      {"multi data lines", "data: a\ndata: b\n\n", {{"message", "a\nb", ""}}},
      {"bare data", "data\ndata\n\n", {{"message", "\n", ""}}},
      {"comment", ": keep-alive\n\ndata: a\n\n", {{"message", "a", ""}}},
      {"event name", "event: response.created\ndata: {}\n\n", {{"response.created", "{}", ""}}},
      {"event without data", "event: x\n\ndata: y\n\n", {{"message", "y", ""}}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\n", {{"message", "a", "7"}, {"message", "b", "7"}}},
      {"id with nul ignored", std::string("id: a\0b\ndata: z\n\n", 17), {{"message", "z", ""}}},
      {"case sensitive", "Data: a\n\n", {}},
      {"unknown field", "foo: bar\ndata: a\n\n", {{"message", "a", ""}}},
      {"last event without blank line dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
      {"bom", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", ""}}},
      {"utf8 payload", "data: h\xC3\xA9llo\n\n", {{"message", "h\xC3\xA9llo", ""}}},
      {"done sentinel", "data: [DONE]\n\n", {{"message", "[DONE]", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAllSplits(c.in), c.out);
  }
}

TEST(SseParser, CrAtChunkEndFollowedByLf) {
  // "\r" ends one chunk and "\n" starts the next: one line end, not two.
  auto out = parseSse({"data: a\r", "\ndata: b\r", "\n\r", "\n"});
  EXPECT_EQ(out, (std::vector<Ev>{{"message", "a\nb", ""}}));
}

TEST(SseParser, RetryField) {
  SseParser p([](const SseEvent&) {});
  p.feed("retry: 1500\n\n");
  EXPECT_EQ(p.retryMs(), 1500);
  // A retry value containing non-digits is ignored, so the earlier 1500 stays.
  p.feed("retry: 1s\n\n");
  EXPECT_EQ(p.retryMs(), 1500);
}

// Cap of 64 bytes: the two 56-byte data lines together exceed it, so that event is dropped. The
// 200-byte line that never ends is discarded as it arrives, which keeps the buffer at or under 64.
// After its line end, parsing resumes and only ok is delivered, with at least two overflows
// reported.
TEST(SseParser, OversizedEventIsDroppedAndReported) {
  int overflows = 0;
  std::vector<std::string> got;
  SseParser p([&](const SseEvent& e) { got.emplace_back(e.data); }, 64, [&] { ++overflows; });
  p.feed("data: " + std::string(50, 'x') + "\n");
  p.feed("data: " + std::string(50, 'y') + "\n\n");  // data over the cap
  p.feed(std::string(100, 'z'));                      // a line that never ends
  p.feed(std::string(100, 'z'));
  EXPECT_LE(p.bufferedBytes(), 64u);
  p.feed("\ndata: ok\n\n");
  EXPECT_EQ(got, std::vector<std::string>{"ok"});
  EXPECT_GE(overflows, 2);
}

// Lines are emitted without their line ending, \r\n counts as one ending, blank and
// whitespace-only lines are skipped, and finish emits a last line that has no newline.
TEST(NdjsonParser, Lines) {
  struct Case { const char* name; std::vector<std::string> chunks; std::vector<std::string> out; };
  const std::vector<Case> cases = {
      {"simple", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"split", {"{\"a\"", ":1}\n{", "\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf and blanks", {"{}\r\n\r\n  \n{}\n"}, {"{}", "{}"}},
      {"last line without newline", {"{}\n{\"x\":1}"}, {"{}", "{\"x\":1}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out;
    NdjsonParser p([&](std::string_view l) { out.emplace_back(l); });
    for (const auto& ch : c.chunks) p.feed(ch);
    p.finish();
    EXPECT_EQ(out, c.out);
  }
}

// 16-byte cap: 20 bytes of one line overflow once, the rest of that line up to its newline is
// thrown away, and the next line {} is delivered.
TEST(NdjsonParser, OversizedLineIsDropped) {
  std::vector<std::string> out;
  int overflows = 0;
  NdjsonParser p([&](std::string_view l) { out.emplace_back(l); }, 16, [&] { ++overflows; });
  p.feed(std::string(10, 'a'));
  p.feed(std::string(10, 'a'));
  EXPECT_LE(p.bufferedBytes(), 16u);
  p.feed("aaa\n{}\n");
  EXPECT_EQ(out, std::vector<std::string>{"{}"});
  EXPECT_EQ(overflows, 1);
}
