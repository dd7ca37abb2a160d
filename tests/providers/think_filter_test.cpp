/*
 * Tests the filter that splits streamed model text on <think> tags into separate reasoning and
 * text events. run drives it with a TextStart, then the deltas, then a TextEnd, and records what
 * comes out as short strings. A delta may end partway through a tag, so the filter holds back at
 * most a partial tag; this is checked as fewer than 8 bytes after every delta. splitThinkTags does
 * the same split on a whole string at once.
 */
#include "providers/think_filter.hpp"

#include <gtest/gtest.h>

using namespace zv::providers;
using T = StreamEvent::Type;

namespace {

// Compact trace: "ts:id", "t:text", "te", "rs", "r:text", "re", "finish".
std::vector<std::string> run(const std::vector<std::string>& deltas) {
  std::vector<std::string> out;
  ThinkTagFilter f([&](const StreamEvent& e) {
    switch (e.type) {
      case T::TextStart: out.push_back("ts"); break;
      case T::TextDelta: out.push_back("t:" + e.delta); break;
      case T::TextEnd: out.push_back("te"); break;
      case T::ReasoningStart: out.push_back("rs:" + e.id); break;
      case T::ReasoningDelta: out.push_back("r:" + e.delta); break;
      case T::ReasoningEnd: out.push_back("re:" + e.id); break;
      default: out.push_back(std::string(eventTypeName(e.type)));
    }
  });
  // The incoming segment id is 0, yet reasoning ids in the expectations are think-0, then think-1,
  // numbered by block in order.
  StreamEvent ev;
  ev.type = T::TextStart;
  ev.id = "0";
  f(ev);
  for (const auto& d : deltas) {
    ev.type = T::TextDelta;
    ev.delta = d;
    f(ev);
    EXPECT_LT(f.bufferedBytes(), 8u);  // never more than a partial closing tag
  }
  ev.type = T::TextEnd;
  ev.delta.clear();
  f(ev);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(ThinkTagFilter, Cases) {
  struct Case { const char* name; V deltas; V out; };
  // TextStart and TextEnd appear only around real text, so a stream that is only a think block has
  // none. Text following a block gets a leading \n only if text came before it. An unclosed block
  // is closed at the end, while a partial tag or a < that does not continue a tag is released as
  // text.
  const std::vector<Case> cases = {
      {"plain text passes", {"Hello", " world"}, {"ts", "t:Hello", "t: world", "te"}},
      {"tag split across deltas",
       {"Intro <thi", "nk>plan</think>Answer"},
       {"ts", "t:Intro ", "rs:think-0", "r:plan", "re:think-0", "t:\nAnswer", "te"}},
      {"only a think block gives no text segment", {"<think>all", " of it</think>"}, {"rs:think-0", "r:all", "r: of it", "re:think-0"}},
      {"think first then text has no leading line feed",
       {"<think>a</think>", "b"},
       {"rs:think-0", "r:a", "re:think-0", "ts", "t:b", "te"}},
      {"closing tag split byte by byte",
       {"<think>x<", "/", "th", "ink", ">y"},
       {"rs:think-0", "r:x", "re:think-0", "ts", "t:y", "te"}},
      {"two blocks get two ids and the second reasoning a line feed",
       {"<think>a</think>b<think>c</think>d"},
       {"rs:think-0", "r:a", "re:think-0", "ts", "t:b", "rs:think-1", "r:\nc", "re:think-1", "t:\nd", "te"}},
      {"unfinished partial tag is text at the end", {"a <thi"}, {"ts", "t:a ", "t:<thi", "te"}},
      {"unclosed block closes at the end", {"<think>never closed"}, {"rs:think-0", "r:never closed", "re:think-0"}},
      {"lookalike is text", {"<thinking> x"}, {"ts", "t:<thinking> x", "te"}},
      {"lt that is not a tag is released", {"a<", "b"}, {"ts", "t:a", "t:<b", "te"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.deltas), c.out);
  }
}

// Only text events are filtered; tool calls, reasoning deltas that are already present and finish
// events are forwarded unchanged and in order.
TEST(ThinkTagFilter, OtherEventsPassThrough) {
  std::vector<T> types;
  ThinkTagFilter f([&](const StreamEvent& e) { types.push_back(e.type); });
  StreamEvent ev;
  ev.type = T::ToolCall;
  f(ev);
  ev.type = T::ReasoningDelta;
  f(ev);
  ev.type = T::Finish;
  f(ev);
  EXPECT_EQ(types, (std::vector<T>{T::ToolCall, T::ReasoningDelta, T::Finish}));
}

// The one-shot form returns {text, reasoning}, joins the text on both sides of a block with \n,
// and, unlike the streaming filter, leaves an unclosed <think> in the text with empty reasoning.
TEST(ThinkTagFilter, OneShotSplit) {
  EXPECT_EQ(splitThinkTags("<think>p</think>Answer"), (std::pair<std::string, std::string>{"Answer", "p"}));
  EXPECT_EQ(splitThinkTags("a<think>p</think>b"), (std::pair<std::string, std::string>{"a\nb", "p"}));
  EXPECT_EQ(splitThinkTags("no tags"), (std::pair<std::string, std::string>{"no tags", ""}));
  EXPECT_EQ(splitThinkTags("<think>open"), (std::pair<std::string, std::string>{"<think>open", ""}));
}
