#pragma once
// Memory generation: reads the user's recent messages, asks a model for a short text
// about the user and stores it in the memory state. One generation at a time for the
// whole program; `isGenerating` in the memory state tells every window that one runs.
// A generation can be cancelled; a cancelled or failed one leaves the memory as it was.
//
// App thread only. The generation runs as a coroutine on the loop.
#include <functional>
#include <memory>

#include "engine/request_assembly.hpp"
#include "providers/model_client.hpp"
#include "util/json.hpp"

namespace zv {
class Loop;
}
namespace zv::storage {
class ChatDataAccess;
class MessageDataAccess;
}  // namespace zv::storage

namespace zv::engine {

class MemoryStateStore;

inline constexpr const char* kNoChats = "NO_CHATS";
inline constexpr const char* kNoModelConfig = "NO_MODEL_CONFIG";
inline constexpr const char* kGenerationCancelled = "CANCELLED";
inline constexpr const char* kAlreadyGenerating = "A memory generation is already running";

// One non-streamed model request; the handle cancels it (no answer follows then).
using OneShotRequest = std::function<std::shared_ptr<providers::ModelCall>(
    const providers::ModelClientConfig&, providers::ModelRequest, std::function<void(providers::GenerateOutcome)>)>;

struct MemoryGeneratorDeps {
  Loop& loop;
  storage::ChatDataAccess& chats;
  storage::MessageDataAccess& messages;
  MemoryStateStore& memory;
  // Set after the references above, as the services assemble them.
  std::function<Json()> settings{};
  ProviderLookup providers{};
  OneShotRequest request{};
};

class MemoryGenerator {
 public:
  explicit MemoryGenerator(MemoryGeneratorDeps deps);
  ~MemoryGenerator();
  MemoryGenerator(const MemoryGenerator&) = delete;
  MemoryGenerator& operator=(const MemoryGenerator&) = delete;

  // Answers once: { success: true } (also when the model's answer was blank and the
  // memory stayed), or { success: false, error, errorKey?, cancelled? } with error
  // "NO_CHATS", "NO_MODEL_CONFIG", "CANCELLED", kAlreadyGenerating or the model's error.
  void generateMemory(std::function<void(Json)> done);
  // Stops the running generation; false when none runs.
  bool cancel();
  bool running() const { return static_cast<bool>(current_); }
  // At start-up: a flag left set by a process that ended mid-generation is cleared,
  // so the generate button is not disabled for good.
  void clearStaleFlag();

  struct Generation;  // the state of one running generation

 private:
  MemoryGeneratorDeps deps_;
  std::shared_ptr<Generation> current_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zv::engine
