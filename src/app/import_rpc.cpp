#include "app/import_rpc.hpp"

#include "app/file_chooser.hpp"
#include "app/import_service.hpp"
#include "storage/text.hpp"
#include "util/rpc.hpp"

namespace zv::app {

namespace {

const Json& object(const Json& params) {
  if (!params.is_object()) throw InvalidParams("params must be an object");
  return params;
}

std::string text(const Json& params, const char* name) {
  auto it = object(params).find(name);
  if (it == params.end() || !it->is_string()) throw InvalidParams(std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

std::uint64_t count(const Json& params, const char* name) {
  auto it = object(params).find(name);
  if (it == params.end() || !it->is_number_unsigned()) throw InvalidParams(std::string("\"") + name + "\" must be a whole number");
  return it->get<std::uint64_t>();
}

}  // namespace

void registerImportMethods(Rpc& rpc, ImportService& imports) {
  rpc.add("import.begin", [&imports](const Json& p, const CallContext&) -> Json {
    std::string name = object(p).contains("name") ? text(p, "name") : std::string();
    return imports.begin(name, count(p, "size"));
  });
  rpc.add("import.chunk", [&imports](const Json& p, const CallContext&) -> Json {
    std::string id = text(p, "importId");
    std::uint64_t offset = count(p, "offset");
    std::string bytes;
    try {
      bytes = storage::base64Decode(text(p, "data"));
    } catch (const std::invalid_argument&) {
      throw InvalidParams("\"data\" must be base64");
    }
    return imports.appendChunk(id, offset, bytes);
  });
  rpc.addAsync("import.chooseFile", [&imports](const Json&, Reply reply, const CallContext& ctx) {
    if (!openFileChooserAvailable(ctx.client)) {
      reply.ok(Json{{"success", false}, {"upload", true}});  // a browser tab sends the bytes instead
      return;
    }
    OpenFileRequest request{"Import", {{"Exports (JSON, ZIP)", {"json", "zip"}}}};
    chooseOpenFile(ctx.client, std::move(request), [&imports, reply](std::optional<std::string> path) {
      if (!path) {
        reply.ok(Json{{"success", false}, {"cancelled", true}});
        return;
      }
      reply.ok(imports.stageFile(*path));
    });
  });
  rpc.addAsync("import.preview", [&imports](const Json& p, Reply reply, const CallContext&) {
    imports.preview(text(p, "importId"), [reply](Json result) { reply.ok(std::move(result)); });
  });
  rpc.add("import.apply", [&imports](const Json& p, const CallContext&) -> Json { return imports.apply(text(p, "importId")); });
  rpc.add("import.discard", [&imports](const Json& p, const CallContext&) -> Json {
    return imports.discard(text(p, "importId"));
  });
}

}  // namespace zv::app
