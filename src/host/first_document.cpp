#include "host/first_document.hpp"

#include <memory>

#include "util/rpc.hpp"

namespace zv::host {

Json firstDocumentData(Rpc& rpc) {
  // Shared: an app.ready still waiting on migrations keeps this sender and answers later.
  auto answers = std::make_shared<Json>(Json::object());
  ClientId reader = rpc.connect([answers](const std::string& frame) {
    auto reply = parseJson(frame);
    if (!reply || !reply->is_object() || !reply->contains("result")) return;
    Json id = reply->value("id", Json());
    if (id.is_string()) (*answers)[id.get<std::string>()] = (*reply)["result"];
  });
  for (const char* method : {"kv.getAll", "settings.get", "app.ready"}) {
    rpc.handleMessage(reader, dumpJson(Json{{"jsonrpc", "2.0"}, {"id", method}, {"method", method}}));
  }
  rpc.disconnect(reader);
  Json data = Json::object();
  data["entries"] = answers->value("/kv.getAll/entries"_json_pointer, Json::object());
  data["settings"] = answers->value("/settings.get/settings"_json_pointer, Json());
  data["ready"] = answers->value("/app.ready/success"_json_pointer, false);
  return data;
}

std::string withFirstDocumentData(std::string html, const Json& data) {
  // '<' only occurs inside JSON strings, where \u003c reads the same; so "</script>" or
  // "<!--" in a stored value cannot end or disturb the block.
  std::string json;
  for (char c : dumpJson(data)) {
    if (c == '<') json += "\\u003c";
    else json += c;
  }
  std::string block = "<script type=\"application/json\" id=\"zv-first-document\">" + json + "</script>";
  auto head = html.find("</head>");
  html.insert(head == std::string::npos ? 0 : head, block);
  return html;
}

}  // namespace zv::host
