/*
 * Builds the object store's schema: thirteen table specs parsed from index strings, a derived
 * search column on the chats table, and the list of versions 1 to 10. Each version entry gives its
 * number, the tables it adds, any table and field pairs it adds to existing tables, and an
 * optional step run against the store.
 */
#include "storage/schema.hpp"

#include "storage/search_index.hpp"
#include "storage/text.hpp"

namespace zv::storage {

Schema zentrovaSchema() {
  Schema s;
  s.tables = {
      parseTableSpec(tables::chats, "chats", "id, updated, time, knowledgeBasePath"),
      parseTableSpec(tables::messages, "messages", "id, chatId, timestamp, [chatId+timestamp], status"),
      parseTableSpec(tables::files, "files", "++id, createdAt, name, mimeType, filePath"),
      parseTableSpec(tables::attachments, "attachments", "id, messageId, chatId, createdAt, type"),
      parseTableSpec(tables::imageCache, "imageCache", "url, cachedAt, lastAccessed, size"),
      parseTableSpec(tables::providers, "providers", "key, origin, isActive"),
      parseTableSpec(tables::providerModels, "providerModels", "++id, providerKey, modelName"),
      parseTableSpec(tables::prompts, "prompts", "id, updatedAt, createdAt, title"),
      parseTableSpec(tables::tools, "tools", "id, name, enabled, updatedAt"),
      parseTableSpec(tables::mcpServers, "mcpServers", "id, name, enabled, createdAt, updatedAt"),
      parseTableSpec(tables::mcpToolStates, "mcpToolStates", "chatId, updatedAt"),
      parseTableSpec(tables::messageVersions, "messageVersions", "id, chatId, turn"),
      parseTableSpec(tables::trash, "trash", "id, chatId, deletedAt"),
  };
  // `tables[0]` is the chats spec only because it comes first in the list above, so reordering
  // that list would attach `search_text` to a different table.
  s.tables[0].derived.push_back(DerivedColumn{"search_text", chatSearchText});

  // The last entry's number, 10, matches kSchemaVersion.
  s.versions = {
      {1, {tables::chats, tables::messages, tables::files, tables::attachments}, {}, nullptr},
      {2, {tables::imageCache}, {}, nullptr},
      {3, {tables::providers}, {}, nullptr},
      {4, {tables::prompts}, {}, nullptr},
      {5, {tables::providerModels}, {}, nullptr},
      {6,
       {tables::tools},
       {},
       [](ObjectStore& store) {
         auto tools = store.table(tables::tools);
         // If `searchWeb` already exists, the step leaves it alone, so running it again keeps the
         // stored record, including its `enabled` flag.
         if (tools.get("searchWeb")) return;
         // The tool is seeded switched off, with `updatedAt` set to the current time in
         // milliseconds.
         tools.add(Json{{"id", "searchWeb"},
                        {"name", "Web Search"},
                        {"description", "使用 Tavily 实时检索网页信息并返回带引用的摘要"},
                        {"enabled", false},
                        {"updatedAt", nowMs()}});
       }},
      {7, {}, {{tables::chats, "knowledgeBasePath"}}, [](ObjectStore&) {}},
      {8, {tables::mcpServers, tables::mcpToolStates}, {}, [](ObjectStore&) {}},
      {9, {}, {{tables::files, "filePath"}}, [](ObjectStore&) {}},
      // Only tables of their own: what versions 1 to 9 stored reads as before.
      {10, {tables::messageVersions, tables::trash}, {}, [](ObjectStore&) {}},
  };
  return s;
}

}  // namespace zv::storage
