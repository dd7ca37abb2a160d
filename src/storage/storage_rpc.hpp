#pragma once
// Bridge methods of the storage subsystem (chats.*, messages.*, chatDefaults.*,
// images.*, imageCache.*). docs/bridge.md describes each method and notification.
namespace zv {
class Rpc;
class Loop;
}  // namespace zv

namespace zv::storage {

class StorageServices;

// Registers the methods; subscriptions end when their client disconnects.
void registerStorageMethods(Rpc& rpc, Loop& loop, StorageServices& storage);

}  // namespace zv::storage
