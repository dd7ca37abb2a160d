/*
 * Runs at most one memory generation per generator, as a coroutine on the loop. generateMemory
 * sets the shared generating flag and spawns a coroutine that awaits generateOnce, then clears the
 * flag, drops current_ and answers. generateOnce picks the model, gathers recent user messages,
 * sends one non-streamed request and stores the trimmed answer. cancel and the destructor reach
 * the running generation through the shared Generation record, and alive_ lets the coroutine
 * notice that the generator is gone.
 */
#include "engine/memory_generator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/chat_run.hpp"
#include "engine/memory_state.hpp"
#include "engine/memory_text.hpp"
#include "storage/data_access.hpp"
#include "storage/text.hpp"
#include "util/await_callback.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace zv::engine {

namespace asio = boost::asio;

namespace {

const log::Logger& memoryLog() {
  static const log::Logger logger("memory");
  return logger;
}

Json cancelledResult() { return Failure(kGenerationCancelled, "", {{"cancelled", true}}); }

}  // namespace

struct MemoryGenerator::Generation {
  // Set by cancel and checked after each wait, so an answer that arrives late is discarded.
  bool cancelled = false;
  std::shared_ptr<providers::ModelCall> call;
  std::function<void()> abort;  // resumes a generation waiting for the model, without an answer
};

MemoryGenerator::MemoryGenerator(MemoryGeneratorDeps deps) : deps_(std::move(deps)) {}

// abort is cleared without being called, so this object never resumes the coroutine. alive_ is
// destroyed with the object, so a coroutine that resumes later finds its weak pointer expired and
// returns without touching this.
MemoryGenerator::~MemoryGenerator() {
  if (!current_) return;
  if (current_->call) current_->call->cancel();
  current_->abort = nullptr;  // drops the suspended generation without resuming it
}

void MemoryGenerator::clearStaleFlag() {
  // Skipped while this generator runs, because the flag is then genuine. A failure to read the
  // state is only logged.
  if (current_) return;
  try {
    if (deps_.memory.load().isGenerating) {
      deps_.memory.setGenerating(false);
      memoryLog().info("cleared a generation flag left by an earlier run");
    }
  } catch (const std::exception& e) {
    memoryLog().warn("cannot read the memory state:", e);
  }
}

bool MemoryGenerator::cancel() {
  if (!current_) return false;
  // The local copy keeps the generation alive while abort runs, since resuming the coroutine may
  // reset current_ during the call.
  std::shared_ptr<Generation> generation = current_;
  generation->cancelled = true;
  if (generation->call) generation->call->cancel();
  // abort is moved out and cleared before being called, so it runs at most once even if cancel is
  // called again. Calling it completes the wait with an empty outcome.
  if (auto abort = std::move(generation->abort)) {
    generation->abort = nullptr;
    abort();
  }
  return true;
}

namespace {

// The steps of one generation; the caller owns the flag and the answer.
asio::awaitable<Json> generateOnce(MemoryGeneratorDeps& deps, std::shared_ptr<MemoryGenerator::Generation> generation,
                                   std::weak_ptr<bool> alive);

}  // namespace

void MemoryGenerator::generateMemory(std::function<void(Json)> done) {
  if (current_) {
    // The refusal is posted to the loop, so done never runs before generateMemory returns.
    deps_.loop.post([done] { done(Failure(kAlreadyGenerating, "memory.generateFailed")); });
    return;
  }
  auto generation = std::make_shared<Generation>();
  current_ = generation;
  deps_.memory.setGenerating(true);
  std::weak_ptr<bool> alive = alive_;

  auto story = [](MemoryGenerator* self, std::shared_ptr<Generation> gen, std::weak_ptr<bool> owner,
                  std::function<void(Json)> answer) -> asio::awaitable<void> {
    Json result;
    try {
      auto generating = generateOnce(self->deps_, gen, owner);  // named: see generateOnce
      result = co_await std::move(generating);
    } catch (const std::exception& e) {
      memoryLog().error("记忆生成失败:", e);
      result = Failure(e.what(), "memory.generateFailed");
    }
    // When the generator is gone, the flag and current_ are left alone and done is never called.
    if (!owner.lock()) co_return;  // the program is closing
    // A cancel replaces a failure but never a success.
    if (gen->cancelled && !succeeded(result)) result = cancelledResult();
    try {
      self->deps_.memory.setGenerating(false);
    } catch (const std::exception& e) {
      memoryLog().error("cannot clear the generation flag:", e);
    }
    // Compared before resetting, so a record that is no longer this generation's is never dropped.
    if (self->current_ == gen) self->current_.reset();
    answer(std::move(result));
  };
  // story already catches exceptions from generateOnce, so this handler only logs whatever still
  // escapes the coroutine.
  asio::co_spawn(deps_.loop.context(), story(this, generation, alive, std::move(done)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      memoryLog().error("记忆生成失败:", error);
    }
  });
}

namespace {

asio::awaitable<Json> generateOnce(MemoryGeneratorDeps& deps, std::shared_ptr<MemoryGenerator::Generation> generation,
                                   std::weak_ptr<bool> alive) {
  providers::ModelClientConfig model = resolveMemoryModel(deps.settings(), deps.providers);
  // An unusable model fails before any conversation is read.
  if (!memoryModelUsable(model)) co_return Failure(kNoModelConfig, "memory.noModelConfig");

  if (!alive.lock() || generation->cancelled) co_return cancelledResult();
  Json chats = deps.chats.loadAllChats();
  // A failed load, a missing list and an empty list all give NO_CHATS.
  if (!succeeded(chats) || !chats["chats"].is_array() || chats["chats"].empty())
    co_return Failure(kNoChats, "memory.noChatsFound");
  std::vector<std::string> ids = recentChatIds(chats["chats"].get<std::vector<Json>>());

  Json messages = deps.messages.getMessagesByChatIds(ids);
  if (!succeeded(messages)) co_return Failure(kNoChats, "memory.noChatsFound");
  std::optional<std::string> collected = collectRecentUserMessages(ids, messages["messagesByChat"]);
  if (!collected) co_return Failure(kNoChats, "memory.noChatsFound");

  // Whether this text is blank selects the first-time or the update wording in both the system and
  // the user text.
  const std::string existing = deps.memory.load().content;
  providers::ModelRequest request;
  request.system = memorySystemPrompt(existing);
  request.messages.push_back({"user", {providers::ModelPart::makeText(memoryUserMessage(existing, *collected))}});
  request.temperature = kMemoryTemperature;

  // Named before the co_await: GCC 12 may destroy temporaries of an awaited expression twice.
  auto generating = awaitCallback<providers::GenerateOutcome>(
      [&deps, &model, &request, generation](std::function<void(providers::GenerateOutcome)> complete) {
        // Lets cancel resume the coroutine, since a cancelled call sends no answer of its own.
        generation->abort = [complete] { complete(providers::GenerateOutcome{}); };
        // request is moved into the call, while model and deps stay referenced from the suspended
        // coroutine frame.
        generation->call = deps.request(model, std::move(request), complete);
      });
  providers::GenerateOutcome outcome = co_await std::move(generating);
  // Checked again after the wait, so a cancel during the request discards whatever came back.
  if (!alive.lock() || generation->cancelled) co_return cancelledResult();
  // Cleared so that a later cancel cannot resume a coroutine that has already moved on.
  generation->abort = nullptr;
  if (!outcome.result) {
    // An empty outcome, such as the one abort delivers, has neither result nor error and reports
    // "no answer".
    std::string error = outcome.error ? errorTextOf(*outcome.error) : std::string("no answer");
    memoryLog().error("记忆生成失败:", error);
    co_return Failure(error, "memory.generateFailed");
  }

  std::string text = storage::trimText(outcome.result->text);
  if (!text.empty()) deps.memory.setMemory(std::move(text));  // a blank answer keeps the memory
  memoryLog().info("记忆生成完成");
  co_return success();
}

}  // namespace

}  // namespace zv::engine
