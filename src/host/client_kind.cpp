/*
 * Keeps a process-wide map from bridge client to its kind, created on first use. A client that was
 * never marked, or has been forgotten, reads as unknown.
 */
#include "host/client_kind.hpp"

#include <unordered_map>

namespace zv::host {

namespace {
std::unordered_map<ClientId, ClientKind>& kinds() {
  static std::unordered_map<ClientId, ClientKind> map;
  return map;
}
}  // namespace

// Marking a client again replaces its earlier kind.
void setClientKind(ClientId client, ClientKind kind) { kinds()[client] = kind; }
void forgetClient(ClientId client) { kinds().erase(client); }

ClientKind clientKind(ClientId client) {
  auto it = kinds().find(client);
  return it == kinds().end() ? ClientKind::unknown : it->second;
}

bool isDesktopClient(ClientId client) { return clientKind(client) == ClientKind::desktop; }

}  // namespace zv::host
