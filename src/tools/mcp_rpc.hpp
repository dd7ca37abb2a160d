#pragma once
// Bridge methods of the MCP client (mcp.*) and the pushed `mcp.changed { servers }`.
// docs/bridge.md describes each. Secrets never leave the core: windows get header
// values, address keys and environment values masked.
namespace zv {
class Rpc;
}

namespace zv::tools {

class McpDatabase;
class McpClientService;

void registerMcpMethods(Rpc& rpc, McpDatabase& db, McpClientService& service);

}  // namespace zv::tools
