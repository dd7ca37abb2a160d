#pragma once
// The tables of the object database "ZentrovaDB" and its ten versions.
#include "storage/object_store.hpp"

namespace zv::storage {

inline constexpr int kSchemaVersion = 10;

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
// Answers not shown now: earlier versions of a turn, one record per version.
inline constexpr const char* messageVersions = "zv_messageVersions";
// Deleted chats and messages while their deletion can still be undone.
inline constexpr const char* trash = "zv_trash";
}  // namespace tables

// The thirteen tables at version 10 with the steps of versions 1 to 10. `zv_chats`
// carries a derived lower-cased search column (`search_text`) for the chat search.
Schema zentrovaSchema();

}  // namespace zv::storage
