#pragma once
// What a memory generation sends: which model writes it, which of the user's own
// words it reads (the 20 most recent conversations, at most 5000 UTF-16 units of
// user text) and the two prompts with their user messages.
#include <optional>
#include <string>
#include <vector>

#include "engine/request_assembly.hpp"
#include "util/json.hpp"

namespace zv::engine {

inline constexpr std::size_t kMemoryChats = 20;
inline constexpr std::size_t kMemoryPieceUnits = 500;
inline constexpr std::size_t kMemoryBudgetUnits = 5000;
inline constexpr double kMemoryTemperature = 0.3;
inline constexpr const char* kMemoryPieceSeparator = "\n---\n";

// The model that writes the memory: the separate memory model when switched on and
// set, else the current selection, else "openai" / "gpt-4o-mini". The API key and
// base address are the provider record's (absent without a record).
providers::ModelClientConfig resolveMemoryModel(const Json& settings, const ProviderLookup& lookup);

// True when the model can be asked: a model name, and a key unless the provider is "ollama".
bool memoryModelUsable(const providers::ModelClientConfig& model);

// The ids of the conversations to read: by latest message time (`lastMsgTime`, else
// `time`, else 0) newest first, at most kMemoryChats.
std::vector<std::string> recentChatIds(const std::vector<Json>& chats);

// The user's own text of those conversations, oldest message first inside each, cut to
// pieces of at most 500 units (plus "...") within a total of 5000 units, joined by the
// separator. Nothing (no user text at all) yields nullopt.
// `messagesByChat`: chat id -> its messages in time order.
std::optional<std::string> collectRecentUserMessages(const std::vector<std::string>& chatIds,
                                                     const Json& messagesByChat);

// The system prompt and the user message of one generation; `existing` is the current
// memory (blank: a first memory).
std::string memorySystemPrompt(const std::string& existing);
std::string memoryUserMessage(const std::string& existing, const std::string& collected);

}  // namespace zv::engine
