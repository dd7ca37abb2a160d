#pragma once
// Record rules shared by the repository, the data-access layer and the search:
// previews and short texts of message contents, and the normalised forms handed out.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zv::storage {

inline constexpr const char* kNoChatId = "0";  // the new-chat page; never a stored chat

// Plain text of a message content for previews, short texts and search:
// a string as is; a list's first string element (even empty), else "[多媒体消息]";
// a single part of type "image" "[图片消息]"; anything else "[消息]".
std::string contentPreview(const Json& content);
// contentPreview cut to 50 UTF-16 units plus "..." when longer.
std::string generateShortText(const Json& content);
// The short text shown when a stored `short` is missing or empty (a list's first
// non-empty string, cut to 50 units; "[多媒体消息]" when there is none).
std::string displayShortText(const Json& content);
// contentPreview cut to 20 units plus "...": the chat list's preview of its latest message.
std::string chatPreview(const Json& content);

// The start of a question as a chat's stand-in title: its text with runs of white space
// made one space, cut to 50 units plus "..." when longer; "" for a question without text.
std::string firstQuestionText(const Json& content);
// The title a chat shows: its `short`, else the start of its first question
// (`firstQuestion`, kept while no title could be made), else "" (the interface's
// untitled text).
std::string displayTitle(const Json& chat);
// A stored chat as handed out (ChatSummary): defaults filled, `updated` and
// `knowledgeBasePath` left out.
Json toChatSummary(const Json& chat);
// A stored message as handed out: `chatId` left out, `short` filled, `errorMsg` only
// with status "error" (with `errorKey`: the stored one, else the code of one of the core's own texts).
Json normaliseMessage(const Json& message);
// The same message's JSON text, appended to `out` straight from the stored record (an
// answer of megabytes goes out without being copied into an object first).
void writeNormalisedMessage(const Json& message, std::string& out);

// "waiting", "thinking" or "generating": an answer is still being written.
bool isActiveMessageStatus(std::string_view status);

// The time a chat sorts by in the chat list and the search: lastMsgTime, else time, else 0.
double chatSortTime(const Json& chat);

}  // namespace zv::storage
