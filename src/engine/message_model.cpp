/*
 * Implements the content helpers that turn a message's content (a text, one image item, or a list
 * of texts and image items) into display text, text-only text, image lists and rebuilt content
 * after an edit. It also holds the short texts, tool-output typing, the tool message Markdown and
 * the cutting of streamed reply parts into segments. Every helper recognises images through
 * isImageItem, so they all agree on what counts as an image. cutReplySegments produces the
 * segments, and replyStatus then derives each segment's status.
 */
#include "engine/message_model.hpp"

#include "storage/records.hpp"
#include "storage/text.hpp"
#include "util/fields.hpp"

namespace zv::engine {

using storage::cutWithEllipsis;
using storage::isBlank;

namespace {

constexpr std::size_t kShortUnits = 50;

// An image with an alt text reads as a bracketed label that holds that alt; without one it reads
// as a bare label.
std::string imagePlaceholder(const Json& item) {
  std::string alt = fieldText(item, "alt");
  return alt.empty() ? std::string("[图片]") : "[图片: " + alt + "]";
}

}  // namespace

bool isActiveStatus(std::string_view stored) { return storage::isActiveMessageStatus(stored); }

bool isImageItem(const Json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get<std::string>() == "image";
}

// Only an image with a numeric imageId can be looked up and sent; other image items are shown but
// not sent.
bool isSendableImage(const Json& item) {
  if (!isImageItem(item)) return false;
  auto it = item.find("imageId");
  return it != item.end() && it->is_number();
}

std::string contentToText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : content) {
      // Items are joined by newlines, and an item that is neither text nor image adds nothing but
      // still takes a separator, so ["a", 5, "b"] gives "a\n\nb".
      if (!first) out += '\n';
      first = false;
      if (item.is_string()) out += item.get<std::string>();
      else if (isImageItem(item)) out += imagePlaceholder(item);
    }
    return out;
  }
  if (isImageItem(content)) return imagePlaceholder(content);
  return {};
}

std::string contentTextOnly(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    // Unlike contentToText, non-text items are skipped before the separator, so ["a", image, "b"]
    // gives "a\nb" with no placeholder.
    if (!item.is_string()) continue;
    if (!first) out += '\n';
    first = false;
    out += item.get<std::string>();
  }
  return out;
}

Json contentImages(const Json& content) {
  Json images = Json::array();
  if (content.is_array()) {
    for (const auto& item : content)
      if (isImageItem(item)) images.push_back(item);
  } else if (isImageItem(content)) {
    images.push_back(content);
  }
  return images;
}

std::optional<Json> contentWithoutImages(const Json& content) {
  if (content.is_string()) return content;
  if (content.is_array()) {
    Json rest = Json::array();
    for (const auto& item : content)
      if (!isImageItem(item)) rest.push_back(item);
    // A list holding only images leaves nothing.
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  // Any other non-null value that is not an image is kept as is.
  if (content.is_null() || isImageItem(content)) return std::nullopt;
  return content;
}

Json rebuildEditedContent(const Json& before, std::string_view newText) {
  Json text = std::string(newText);
  if (before.is_array()) {
    Json images = contentImages(before);
    // A list without images collapses back to plain text.
    if (images.empty()) return text;
    Json out = Json::array();
    // Blank new text is dropped, leaving only the images. The old text items are replaced, not
    // kept: before ["old", img] with "new" gives ["new", img].
    if (!isBlank(newText)) out.push_back(text);
    for (auto& image : images) out.push_back(image);
    return out;
  }
  if (isImageItem(before)) {
    // A lone image edited to blank text stays the lone image; with text it becomes [text, image].
    if (isBlank(newText)) return before;
    return Json::array({text, before});
  }
  return text;
}

std::string editedShortText(std::string_view text) { return cutWithEllipsis(text, kShortUnits); }

std::string toolShortText(std::string_view displayName) { return "[工具] " + std::string(displayName); }

std::string valueAsText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Non-text values are pretty-printed, and invalid UTF-8 is replaced instead of throwing.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json toToolOutput(const Json& raw) {
  if (raw.is_object()) {
    auto it = raw.find("type");
    // Any object with a string type is taken as already typed and passed through unchanged.
    if (it != raw.end() && it->is_string()) return raw;
  }
  return Json{{"type", "text"}, {"value", valueAsText(raw)}};
}

std::string toolMessageMarkdown(const ToolMessageFields& f) {
  std::string out = "**Tool**: " + f.displayName + "\n**Call ID**: " + f.toolCallId;
  if (f.title) out += "\n**Summary**: " + *f.title;
  if (f.providerExecuted) out += std::string("\n**Executed by provider**: ") + (*f.providerExecuted ? "Yes" : "No");
  auto section = [&](const char* heading, const Json& value) {
    out += "\n\n#### ";
    out += heading;
    out += "\n```json\n" + valueAsText(value) + "\n```";
  };
  if (f.input) section("Input", *f.input);
  if (f.rawOutput) section("Output", *f.rawOutput);
  return out;
}

Json modelToolMessage(std::string_view toolCallId, std::string_view displayName, const Json& typedOutput) {
  return Json{{"role", "tool"},
              {"content", Json::array({Json{{"type", "tool-result"},
                                            {"toolCallId", toolCallId},
                                            {"toolName", displayName},
                                            {"output", typedOutput}}})}};
}

std::vector<ReplySegment> cutReplySegments(const std::vector<ReplyPart>& parts) {
  // Starts with one empty segment, so no parts, or only tool parts, still yield exactly one
  // segment.
  std::vector<ReplySegment> segments(1);
  // Parts of the open segment, for its streaming flag.
  std::vector<const ReplyPart*> open;
  bool afterTool = false;
  for (const auto& part : parts) {
    switch (part.kind) {
      case ReplyPart::Kind::StepStart:
        break;
      case ReplyPart::Kind::Tool:
        afterTool = true;
        break;
      case ReplyPart::Kind::Text:
      case ReplyPart::Kind::Reasoning:
        // A text or reasoning part after any tool part closes the current segment as not streaming
        // and opens a new one. Step starts never split, and several tools in a row open only one
        // new segment.
        if (afterTool) {
          segments.back().streaming = false;
          segments.emplace_back();
          open.clear();
          afterTool = false;
        }
        (part.kind == ReplyPart::Kind::Text ? segments.back().text : segments.back().reasoning) += part.text;
        open.push_back(&part);
        break;
    }
  }
  // The open segment streams while its latest text, or a reasoning part after it, does.
  std::size_t from = 0;
  bool streaming = false;
  // Scans the open segment backwards for its last text part. That part's flag decides, and only
  // reasoning parts after it can still turn streaming on. So [text done, reasoning streaming]
  // streams, and [reasoning streaming, text done] does not. With no text part, any streaming
  // reasoning part counts.
  for (std::size_t i = open.size(); i-- > 0;) {
    if (open[i]->kind == ReplyPart::Kind::Text) {
      streaming = open[i]->streaming;
      from = i + 1;
      break;
    }
  }
  for (std::size_t i = from; i < open.size() && !streaming; ++i)
    if (open[i]->kind == ReplyPart::Kind::Reasoning && open[i]->streaming) streaming = true;
  segments.back().streaming = streaming;
  return segments;
}

MessageStatus replyStatus(const ReplySegment& segment) {
  // Visible text decides first: generating while streaming, else completed. Reasoning alone means
  // thinking. An empty segment is generating while streaming and waiting otherwise.
  if (!isBlank(segment.text)) return segment.streaming ? MessageStatus::Generating : MessageStatus::Completed;
  if (!isBlank(segment.reasoning)) return MessageStatus::Thinking;
  return segment.streaming ? MessageStatus::Generating : MessageStatus::Waiting;
}

}  // namespace zv::engine
