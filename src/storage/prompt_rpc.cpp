/*
 * Exposes the PromptStore as four asynchronous bridge methods and forwards its change listener as
 * the prompts.changed notification. Each handler extracts its parameters with the helpers below,
 * which throw InvalidParams on a bad shape. It then hands the store an answer callback that passes
 * the store's result record to reply.ok unchanged. Store failures therefore reach the page as
 * ordinary results, not as bridge errors.
 */
#include "storage/prompt_rpc.hpp"

#include "storage/prompt_store.hpp"
#include "util/log.hpp"
#include "util/rpc.hpp"

namespace zv::storage {

namespace {

// Every field read goes through this first, so a non-object params is rejected before any lookup.
const Json& object(const Json& params) {
  if (!params.is_object()) throw InvalidParams("params must be an object");
  return params;
}

// Absent and null are treated the same: a required field throws, and an optional one reads as an
// empty string. A number or any other non-string value is always rejected.
std::string text(const Json& params, const char* field, bool required) {
  auto it = object(params).find(field);
  if (it == params.end() || it->is_null()) {
    if (required) throw InvalidParams(std::string("missing \"") + field + "\"");
    return {};
  }
  if (!it->is_string()) throw InvalidParams(std::string("\"") + field + "\" must be a string");
  return it->get<std::string>();
}

// Here absence or null stays distinct from an empty string, which lets the store tell "leave
// unchanged" apart from "set". The caller has already checked that `changes` is an object.
std::optional<std::string> optionalText(const Json& params, const char* field) {
  auto it = params.find(field);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidParams(std::string("\"") + field + "\" must be a string");
  return it->get<std::string>();
}

}  // namespace

void registerPromptMethods(Rpc& rpc, PromptStore& prompts) {
  // rpc is captured by reference, so it must outlive the listener held by prompts.
  prompts.setOnChange([&rpc](const std::vector<PromptRecord>& list) {
    rpc.notify("prompts.changed", Json{{"prompts", promptsJson(list)}});
  });
  // Builds an Answer for one reply that forwards the store's result record as the call's result.
  auto answer = [](Reply reply) { return [reply](Json result) { reply.ok(std::move(result)); }; };

  rpc.addAsync("prompts.list", [&prompts, answer](const Json&, Reply reply, const CallContext&) {
    prompts.fetchPrompts(answer(reply));
  });
  rpc.addAsync("prompts.create", [&prompts, answer](const Json& p, Reply reply, const CallContext&) {
    // Title is extracted into its own statement so it is checked before content; argument
    // evaluation order would leave that order unspecified.
    std::string title = text(p, "title", false);
    prompts.createPrompt(title, text(p, "content", true), answer(reply));
  });
  rpc.addAsync("prompts.update", [&prompts, answer](const Json& p, Reply reply, const CallContext&) {
    std::string id = text(p, "id", true);
    auto changes = object(p).find("changes");
    // A missing or non-object `changes` is an error. An empty object is accepted, writes no field
    // and only restamps updatedAt.
    if (changes == p.end() || !changes->is_object()) throw InvalidParams("\"changes\" must be an object");
    PromptChanges c{optionalText(*changes, "title"), optionalText(*changes, "content")};
    prompts.updatePrompt(id, std::move(c), answer(reply));
  });
  rpc.addAsync("prompts.delete", [&prompts, answer](const Json& p, Reply reply, const CallContext&) {
    prompts.deletePrompt(text(p, "id", true), answer(reply));
  });
}

}  // namespace zv::storage
