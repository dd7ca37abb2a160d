#pragma once
// Which front door a bridge client came through. The transports mark their clients;
// `app.info` and the host methods read it. App thread only.
#include "util/rpc.hpp"

namespace zv::host {

enum class ClientKind { unknown, desktop, browser };

void setClientKind(ClientId client, ClientKind kind);
void forgetClient(ClientId client);
ClientKind clientKind(ClientId client);

// True for the desktop window's client: the page then behaves as inside the desktop host.
bool isDesktopClient(ClientId client);

}  // namespace zv::host
