#pragma once
// The tables of the object database "ZentrovaDB" and its nine versions.
#include "storage/object_store.hpp"

namespace zv::storage {

inline constexpr int kSchemaVersion = 9;

// Table names, for the typed layers and the other subsystems.
namespace tables {
inline constexpr const char* chats = "zv_chats";
inline constexpr const char* messages = "zv_messages";
inline constexpr const char* files = "zv_files";
inline constexpr const char* attachments = "zv_attachments";
inline constexpr const char* imageCache = "zv_imageCache";
inline constexpr const char* providers = "zv_providers";
inline constexpr const char* providerModels = "zv_providerModels";
inline constexpr const char* prompts = "zv_prompts";
inline constexpr const char* tools = "zv_tools";
inline constexpr const char* mcpServers = "zv_mcpServers";
inline constexpr const char* mcpToolStates = "zv_mcpToolStates";
}  // namespace tables

// The eleven tables at version 9 with the steps of versions 1 to 9. `zv_chats`
// carries a derived lower-cased search column (`search_text`) for the chat search.
Schema zentrovaSchema();

}  // namespace zv::storage
