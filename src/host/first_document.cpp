#include "host/first_document.hpp"

#include <memory>
#include <utility>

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

void FirstDocumentAhead::prepare() {
  stop();
  // One client watches for changes and asks whether the core is ready; the gathering runs
  // once it is (at once, or when the migrations end). Watching starts first, so no change
  // can slip between the gathering and the request.
  watcher_ = rpc_.connect([this](const std::string& frame) {
    auto message = parseJson(frame);
    if (!message || !message->is_object() || watcher_ == 0) return;  // a late answer after stop
    std::string method = message->value("method", "");
    if (method == "kv.changed" || method == "kv.cleared" || method == "settings.changed") {
      drop();
    } else if (message->value("id", Json()) == "ready" && message->value("/result/success"_json_pointer, false)) {
      Json data = firstDocumentData(rpc_);
      std::lock_guard lock(mutex_);
      data_ = std::move(data);
    }
  });
  rpc_.handleMessage(watcher_, R"({"jsonrpc":"2.0","id":"ready","method":"app.ready"})");
}

std::optional<Json> FirstDocumentAhead::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(data_, std::nullopt);
}

void FirstDocumentAhead::stop() {
  if (watcher_ != 0) rpc_.disconnect(watcher_);
  watcher_ = 0;
  drop();
}

void FirstDocumentAhead::drop() {
  std::lock_guard lock(mutex_);
  data_.reset();
}

}  // namespace zv::host
