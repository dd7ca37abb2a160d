/*
 * Table tests for the pure message helpers. They cover the text, text-only and preview forms of
 * mixed string and image content, extracting and stripping images, rebuilding edited content,
 * cutting short texts by UTF-16 units, typing tool output and rendering its markdown, and
 * splitting streamed reply parts into segments with a status. None of them touches storage, so
 * each case is only an input and its expected output.
 */
#include "engine/message_model.hpp"

#include <gtest/gtest.h>

using namespace zv::engine;
using zv::Json;

namespace {

Json image(int id, const char* alt = "photo.png") {
  return Json{{"type", "image"}, {"imageId", id}, {"alt", alt}, {"mimeType", "image/png"}};
}

}  // namespace

// toText joins the elements of an array with "\n" and shows an image by its alt, while non-string,
// non-image elements become empty text. textOnly drops images. preview takes the first array
// element when it is a string, even an empty one, so {"", img} gives "".
TEST(ContentFunctions, TextForms) {
  struct Case {
    Json content;
    std::string toText, textOnly, preview;
  };
  const Json img = image(3);
  const Json noAlt{{"type", "image"}, {"imageId", 4}};
  const std::vector<Case> cases = {
      {"hi", "hi", "hi", "hi"},
      {img, "[图片: photo.png]", "", "[图片消息]"},
      {noAlt, "[图片]", "", "[图片消息]"},
      {Json::array({"a", img, "b"}), "a\n[图片: photo.png]\nb", "a\nb", "a"},
      {Json::array({img}), "[图片: photo.png]", "", "[多媒体消息]"},
      {Json::array({"", img}), "\n[图片: photo.png]", "", ""},
      {Json::array({img, 42}), "[图片: photo.png]\n", "", "[多媒体消息]"},
      {Json(), "", "", "[消息]"},
      {Json{{"type", "file"}}, "", "", "[消息]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    EXPECT_EQ(contentToText(c.content), c.toText);
    EXPECT_EQ(contentTextOnly(c.content), c.textOnly);
    EXPECT_EQ(contentPreview(c.content), c.preview);
  }
}

// contentImages keeps duplicate images, so an array with two images gives 2. contentWithoutImages
// returns nullopt when nothing but images is left, and isSendableImage rejects a string imageId.
TEST(ContentFunctions, ImagesAndWithoutImages) {
  const Json img = image(1);
  EXPECT_EQ(contentImages(img), Json::array({img}));
  EXPECT_EQ(contentImages("x"), Json::array());
  EXPECT_EQ(contentImages(Json::array({"x", img, img})).size(), 2u);

  EXPECT_FALSE(contentWithoutImages(img).has_value());
  EXPECT_FALSE(contentWithoutImages(Json::array({img})).has_value());
  EXPECT_EQ(*contentWithoutImages("t"), Json("t"));
  EXPECT_EQ(*contentWithoutImages(Json::array({"t", img})), Json::array({"t"}));

  EXPECT_TRUE(isSendableImage(img));
  EXPECT_FALSE(isSendableImage(Json{{"type", "image"}, {"imageId", "7"}}));
}

// New text replaces every string element and goes before the kept images. Blank text drops the
// text and leaves the images. An array of strings only collapses to a plain string. A bare image
// with empty text stays a bare image.
TEST(ContentFunctions, RebuildEditedContent) {
  const Json img = image(1);
  struct Case {
    Json before;
    std::string text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {Json(), "new", "new"},
      {"old", "new", "new"},
      {Json::array({"hello", img}), "bye", Json::array({"bye", img})},
      {Json::array({"hello", img}), "  ", Json::array({img})},
      {Json::array({"a", "b"}), "c", "c"},
      {img, "cap", Json::array({"cap", img})},
      {img, "", img},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.dump() + " <- " + c.text);
    EXPECT_EQ(rebuildEditedContent(c.before, c.text), c.expected);
  }
}

// The limit is 50 UTF-16 units with "..." appended. "字" is one unit but three UTF-8 bytes, so 50
// characters are 150 bytes, which is why substr(0, 150) appears below.
TEST(ContentFunctions, ShortTexts) {
  const std::string fifty(50, 'x');
  EXPECT_EQ(generateShortText(fifty), fifty);
  EXPECT_EQ(generateShortText(fifty + "y"), fifty + "...");
  // Units are UTF-16: 51 Chinese characters are cut to 50.
  std::string zh;
  for (int i = 0; i < 51; ++i) zh += "字";
  EXPECT_EQ(generateShortText(zh), zh.substr(0, 150) + "...");
  EXPECT_EQ(generateShortText(image(1)), "[图片消息]");
  EXPECT_EQ(toolShortText("mcp:s:get"), "[工具] mcp:s:get");

}

// Strings are wrapped as text, null becomes empty text, and objects are pretty-printed with a
// two-space indent. An object whose "type" is a string is passed through unchanged as already
// typed.
TEST(ToolOutput, Typing) {
  EXPECT_EQ(toToolOutput("ok"), (Json{{"type", "text"}, {"value", "ok"}}));
  EXPECT_EQ(toToolOutput(Json()), (Json{{"type", "text"}, {"value", ""}}));
  EXPECT_EQ(toToolOutput(Json{{"a", 1}}), (Json{{"type", "text"}, {"value", "{\n  \"a\": 1\n}"}}));
  Json typed{{"type", "json"}, {"value", {{"x", 2}}}};
  EXPECT_EQ(toToolOutput(typed), typed);
  // A `type` that is not text does not count as typed.
  EXPECT_EQ(toToolOutput(Json{{"type", 5}})["type"], "text");
}

// Only the fields that are set add lines. providerExecuted false prints "No". rawOutput is placed
// inside the json fence as given, even when it is not JSON.
TEST(ToolOutput, MarkdownSections) {
  ToolMessageFields f;
  f.displayName = "fetchWeb";
  f.toolCallId = "c1";
  EXPECT_EQ(toolMessageMarkdown(f), "**Tool**: fetchWeb\n**Call ID**: c1");

  f.title = "Fetched";
  f.providerExecuted = false;
  f.input = Json{{"url", "http://x"}};
  f.rawOutput = "page text";
  EXPECT_EQ(toolMessageMarkdown(f),
            "**Tool**: fetchWeb\n**Call ID**: c1\n**Summary**: Fetched\n**Executed by provider**: No\n\n"
            "#### Input\n```json\n{\n  \"url\": \"http://x\"\n}\n```\n\n#### Output\n```json\npage text\n```");

  Json tm = modelToolMessage("c1", "fetchWeb", toToolOutput("x"));
  EXPECT_EQ(tm["role"], "tool");
  EXPECT_EQ(tm["content"][0]["type"], "tool-result");
  EXPECT_EQ(tm["content"][0]["output"]["value"], "x");
}

namespace {
// Builds a text part by leaving kind at ReplyPart's default. The other helpers below set kind
// explicitly.
ReplyPart text(const char* t, bool streaming = false) {
  ReplyPart p;
  p.text = t;
  p.streaming = streaming;
  return p;
}
ReplyPart reasoning(const char* t, bool streaming = false) {
  ReplyPart p = text(t, streaming);
  p.kind = ReplyPart::Kind::Reasoning;
  return p;
}
ReplyPart tool() {
  ReplyPart p;
  p.kind = ReplyPart::Kind::Tool;
  return p;
}
ReplyPart step() {
  ReplyPart p;
  p.kind = ReplyPart::Kind::StepStart;
  return p;
}
}  // namespace

// A tool part ends the current segment, but tool parts that open no text add no empty segment.
// Step markers are skipped, so the texts around them merge. Empty input still yields one empty
// segment. A segment's streaming flag follows its last part, as the two "reasoning ... finished
// text" cases show.
TEST(ReplySegments, CutAtToolParts) {
  struct Case {
    const char* name;
    std::vector<ReplyPart> parts;
    std::vector<std::tuple<std::string, std::string, bool>> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {{"", "", false}}},
      {"text tool text", {text("A"), tool(), text("B", true)}, {{"A", "", false}, {"B", "", true}}},
      {"tool text", {tool(), text("B")}, {{"", "", false}, {"B", "", false}}},
      {"tool tool", {tool(), tool()}, {{"", "", false}}},
      {"step markers ignored", {step(), text("A"), step(), text("B", true)}, {{"AB", "", true}}},
      {"reasoning then text", {reasoning("r"), text("t", true)}, {{"t", "r", true}}},
      {"reasoning streams alone", {reasoning("r", true)}, {{"", "r", true}}},
      {"reasoning after finished text", {text("t"), reasoning("r", true)}, {{"t", "r", true}}},
      {"reasoning before finished text", {reasoning("r", true), text("t")}, {{"t", "r", false}}},
      {"reasoning after tool opens segment", {text("a"), tool(), reasoning("r", true)}, {{"a", "", false}, {"", "r", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = cutReplySegments(c.parts);
    ASSERT_EQ(segs.size(), c.expected.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].text, std::get<0>(c.expected[i]));
      EXPECT_EQ(segs[i].reasoning, std::get<1>(c.expected[i]));
      EXPECT_EQ(segs[i].streaming, std::get<2>(c.expected[i]));
    }
  }
}

// A segment that is streaming with blank text shows Thinking when its reasoning is non-blank and
// Generating otherwise. A finished segment is Completed when it has text and Waiting when its text
// is blank, whatever its reasoning holds.
TEST(ReplySegments, Status) {
  struct Case {
    ReplySegment seg;
    MessageStatus status;
  };
  const std::vector<Case> cases = {
      {{"hi", "", true}, MessageStatus::Generating},
      {{"hi", "r", false}, MessageStatus::Completed},
      {{" ", "r", true}, MessageStatus::Thinking},
      {{"", "", true}, MessageStatus::Generating},
      {{"", " ", false}, MessageStatus::Waiting},
  };
  for (const auto& c : cases) EXPECT_EQ(replyStatus(c.seg), c.status) << c.seg.text << "|" << c.seg.reasoning;
  EXPECT_TRUE(isActiveStatus("thinking"));
  EXPECT_FALSE(isActiveStatus("completed"));
}

