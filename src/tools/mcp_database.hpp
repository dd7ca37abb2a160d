#pragma once
// The MCP server store (`McpDatabase`) over `zv_mcpServers` and the per-chat choice of
// MCP tools over `zv_mcpToolStates`.
//
// Secrets (header values, the `tavilyApiKey` query value of an address, environment
// values of a command) are sealed with the secret store before they are written and
// revealed when read, so a copied database file does not carry them in the clear. A
// command's consent is sealed the same way: it only holds on the machine that gave it.
//
// App thread only; storage failures throw StoreError, an unknown server on update
// throws std::runtime_error "[McpDatabase] Server not found: <id>".
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/mcp_types.hpp"

namespace zv {
class SecretStore;
}
namespace zv::storage {
class ObjectStore;
}

namespace zv::tools {

inline constexpr const char* kMaskedValue = "********";

struct McpServerInput {
  std::string name;
  std::string url;
  std::optional<std::string> description;
  NamedValues headers;
  bool enabled = true;
  std::optional<std::string> command;
  std::vector<std::string> args;
  NamedValues env;
};

// A partial change: only the fields present are applied. `description` and `command`
// given as an empty optional inside the outer one are removed.
struct McpServerChanges {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::optional<std::string>> description;
  std::optional<NamedValues> headers;
  std::optional<bool> enabled;
  std::optional<std::optional<std::string>> command;
  std::optional<std::vector<std::string>> args;
  std::optional<NamedValues> env;
};

class McpDatabase {
 public:
  // `secrets` may be null (values are then stored as given).
  McpDatabase(storage::ObjectStore& store, const SecretStore* secrets, std::function<std::int64_t()> now = {});

  std::vector<McpServerConfig> getAllServers();
  std::vector<McpServerConfig> getEnabledServers();
  std::optional<McpServerConfig> getServerById(const std::string& id);
  McpServerConfig addServer(const McpServerInput& input);
  McpServerConfig updateServer(const std::string& id, const McpServerChanges& changes);
  void deleteServer(const std::string& id);
  McpServerConfig setServerEnabled(const std::string& id, bool enabled);

  std::vector<std::string> getChatMcpToolState(const std::string& chatId);
  void setChatMcpToolState(const std::string& chatId, const std::vector<std::string>& keys);
  void clearChatMcpToolState(const std::string& chatId);
  void enableMcpToolForChat(const std::string& chatId, const std::string& key);
  void disableMcpToolForChat(const std::string& chatId, const std::string& key);

  // Whether the user confirmed exactly this server's current command line.
  bool hasCommandConsent(const std::string& id);
  // Stores the consent for `commandLine`; false when it is not the server's current one.
  bool giveCommandConsent(const std::string& id, const std::string& commandLine);

  // Called after every write to the server table (not the tool states).
  void setOnServersChanged(std::function<void()> fn) { onServersChanged_ = std::move(fn); }

 private:
  McpServerConfig fromRecord(const Json& record) const;
  Json toRecord(const McpServerConfig& server, const Json& old) const;
  std::string seal(const std::string& plain) const;
  std::string unseal(const std::string& stored) const;
  void changed();
  void registerSecrets(const McpServerConfig& server) const;

  storage::ObjectStore& store_;
  const SecretStore* secrets_;
  std::function<std::int64_t()> now_;
  std::function<void()> onServersChanged_;
  mutable std::set<std::string> logged_;  // secrets already given to the log's filter
};

// The address with the value of a `tavilyApiKey` query parameter replaced (masked for
// display, or sealed / revealed at rest).
std::string replaceApiKeyInUrl(const std::string& url, const std::function<std::string(const std::string&)>& change);
std::string maskUrl(const std::string& url);
// The value of the `tavilyApiKey` query parameter, when the address has one.
std::optional<std::string> apiKeyInUrl(const std::string& url);

// A server as windows see it: header values, the address's key and environment values
// masked; commands and arguments in full.
Json maskedServerJson(const McpServerConfig& server);
// Edits come back with masked values where the user typed nothing new: those take the
// stored value of the same name (header, environment entry or address key).
void keepMaskedValues(McpServerChanges& changes, const McpServerConfig& current);

}  // namespace zv::tools
