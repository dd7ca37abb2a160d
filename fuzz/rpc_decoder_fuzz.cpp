// The bridge's frame decoding on any bytes: no crash or stack exhaustion, at most one
// answer per frame, and every frame sent back is JSON the page can read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json_depth.hpp"
#include "util/rpc.hpp"
#include "util/rpc_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zv::Rpc* rpc = [] {
    auto* r = new zv::Rpc;
    // Echo sends every accepted value back through the serializer; typed reads fields.
    r->add("echo", [](const zv::Json& p, const zv::CallContext&) { return p; });
    r->add("typed", [](const zv::Json& p, const zv::CallContext&) {
      return zv::Json{{"n", p.at("n").get<int>()}, {"s", p.value("s", std::string())}};
    });
    return r;
  }();
  int answers = 0;
  zv::ClientId client = rpc->connect([&](std::string frame) {
    ++answers;
    if (!zv::parseJson(frame, zv::kMaxStoredJsonDepth)) std::abort();
  });
  rpc->handleMessage(client, std::string_view(reinterpret_cast<const char*>(data), size));
  rpc->disconnect(client);
  if (answers > 1) std::abort();
  return 0;
}
