/*
 * Registers the import.* bridge methods as thin adapters that check and convert parameters and
 * pass the work to ImportService. A page uploads through begin, then chunk calls carrying base64
 * pieces, while a desktop client may choose a file in the open dialog instead; preview, apply and
 * discard then act on the returned importId.
 */
#include "app/import_rpc.hpp"

#include "app/file_chooser.hpp"
#include "app/import_service.hpp"
#include "storage/text.hpp"
#include "util/fields.hpp"
#include "util/result.hpp"
#include "util/rpc.hpp"

namespace zv::app {

namespace {

// Reads a required whole-number parameter; a missing field, a negative or fractional number, or a
// string each raise InvalidParams naming the field.
std::uint64_t count(const Json& params, const char* name) {
  auto it = paramsObject(params).find(name);
  if (it == params.end() || !it->is_number_unsigned()) throw InvalidParams(std::string("\"") + name + "\" must be a whole number");
  return it->get<std::uint64_t>();
}

}  // namespace

void registerImportMethods(Rpc& rpc, ImportService& imports) {
  rpc.add("import.begin", [&imports](const Json& p, const CallContext&) -> Json {
    std::string name = optionalText(p, "name").value_or("");
    return imports.begin(name, count(p, "size"));
  });
  rpc.add("import.chunk", [&imports](const Json& p, const CallContext&) -> Json {
    std::string id = requireText(p, "importId");
    std::uint64_t offset = count(p, "offset");
    std::string bytes;
    try {
      // A decode failure arrives as std::invalid_argument and is turned into a parameter error
      // naming the field.
      bytes = storage::base64Decode(requireText(p, "data"));
    } catch (const std::invalid_argument&) {
      throw InvalidParams("\"data\" must be base64");
    }
    return imports.appendChunk(id, offset, bytes);
  });
  rpc.addAsync("import.chooseFile", [&imports](const Json&, Reply reply, const CallContext& ctx) {
    // A client without an open dialog gets a textless failure whose upload flag tells the page to
    // send the bytes through import.begin and import.chunk.
    if (!openFileChooserAvailable(ctx.client)) {
      reply.ok(Failure::withoutText({{"upload", true}}));  // a browser tab sends the bytes instead
      return;
    }
    OpenFileRequest request{"Import", {{"Exports (JSON, ZIP)", {"json", "zip"}}}};
    // The reply is captured by value so it outlives this handler; a cancelled dialog answers with
    // a cancelled flag rather than an error text.
    chooseOpenFile(ctx.client, std::move(request), [&imports, reply](std::optional<std::string> path) {
      if (!path) {
        reply.ok(Failure::withoutText({{"cancelled", true}}));
        return;
      }
      reply.ok(imports.stageFile(*path));
    });
  });
  rpc.addAsync("import.preview", [&imports](const Json& p, Reply reply, const CallContext&) {
    imports.preview(requireText(p, "importId"), [reply](Json result) { reply.ok(std::move(result)); });
  });
  rpc.add("import.apply", [&imports](const Json& p, const CallContext&) -> Json { return imports.apply(requireText(p, "importId")); });
  rpc.add("import.discard", [&imports](const Json& p, const CallContext&) -> Json {
    return imports.discard(requireText(p, "importId"));
  });
}

}  // namespace zv::app
