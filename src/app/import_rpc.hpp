#pragma once
// The bridge methods of imports (`import.*`).
namespace zv {
class Rpc;
}

namespace zv::app {

class ImportService;

void registerImportMethods(Rpc& rpc, ImportService& imports);

}  // namespace zv::app
