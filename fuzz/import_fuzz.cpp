// Import files on any bytes, as JSON text and as a file (so zip archives are read too): no
// crash, a file is either refused or read, and what is read keeps the import's promises.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/import_formats.hpp"
#include "storage/text.hpp"

using namespace zv::app;

namespace {

void check(const ParsedImport& p) {
  if (p.set.has_value() == p.problem.has_value()) std::abort();
  if (!p.set) return;
  for (const auto& chat : p.set->chats) {
    for (std::size_t i = 0; i < chat.messages.size(); ++i) {
      const auto& m = chat.messages[i];
      if (m.role != zv::storage::MessageRole::User && m.role != zv::storage::MessageRole::Assistant) std::abort();
      if (zv::storage::isBlank(m.text)) std::abort();
      if (i > 0 && m.timestamp <= chat.messages[i - 1].timestamp) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  check(parseImportText(bytes));
  static const std::string path = "/tmp/zv-import-fuzz-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  check(parseImportFile(path, ImportLimits{1 << 20, 1 << 20}));
  return 0;
}
