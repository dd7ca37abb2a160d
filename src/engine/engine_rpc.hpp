#pragma once
// Bridge methods of the conversation engine (chat.*, tools.*, memory.*).
// docs/bridge.md describes each method. Busy marks reach the windows through the
// application's `chat.busyChanged` notification.
namespace zv {
class Rpc;
}
namespace zv::tools {
class ToolDatabase;
}
namespace zv::storage {
class ChatRepository;
}

namespace zv::engine {

class ChatEngine;
class MemoryStateStore;
class MemoryGenerator;

// `tools` and `memory` may be null (their methods are then not registered). With a tool
// registry, every change of it is pushed to every window as `tools.changed { tools }`.
void registerEngineMethods(Rpc& rpc, ChatEngine& engine, tools::ToolDatabase* tools, MemoryStateStore* memory);

// `memory.generate` (answers when the generation ends) and `memory.cancelGeneration`.
void registerMemoryGenerationMethods(Rpc& rpc, MemoryGenerator& generator);

// `chats.getKnowledgeBasePath { chatId }`: the conversation's knowledge folder, if any.
void registerChatFolderMethods(Rpc& rpc, storage::ChatRepository& chats);

}  // namespace zv::engine
