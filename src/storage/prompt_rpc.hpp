#pragma once
// Bridge methods of the prompt library (prompts.*) and its `prompts.changed`
// notification. docs/bridge.md describes them.
namespace zv {
class Rpc;
}

namespace zv::storage {

class PromptStore;

void registerPromptMethods(Rpc& rpc, PromptStore& prompts);

}  // namespace zv::storage
