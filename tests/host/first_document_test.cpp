#include "host/first_document.hpp"

#include <gtest/gtest.h>

#include "util/rpc.hpp"

namespace zv::host {
namespace {

// The block's text, as a page would read it.
std::string blockText(const std::string& html) {
  const std::string open = "<script type=\"application/json\" id=\"zv-first-document\">";
  auto start = html.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  return html.substr(start, html.find("</script>", start) - start);
}

TEST(FirstDocument, DataGoesIntoTheHeadAndNoValueCanEndTheBlock) {
  Json data = {{"entries", {{"note", "</script><script>alert(1)</script><!--"}}}, {"settings", {{"theme", "dark"}}},
               {"ready", true}};
  std::string html = "<html><head><title>t</title></head><body><script src=\"/a.js\"></script></body></html>";
  std::string out = withFirstDocumentData(html, data);
  EXPECT_LT(out.find("zv-first-document"), out.find("</head>"));
  std::string text = blockText(out);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(parseJson(text), data);
  // A document without a head still gets the block, first.
  EXPECT_EQ(parseJson(blockText(withFirstDocumentData("<p>x</p>", data))), data);
}

TEST(FirstDocument, GathersEntriesSettingsAndReadinessThroughTheBridge) {
  Rpc rpc;
  bool ready = false;
  std::vector<Reply> waiting;
  rpc.add("kv.getAll", [](const Json&, const CallContext&) { return Json{{"entries", {{"k", "v"}}}}; });
  rpc.add("settings.get", [](const Json&, const CallContext&) { return Json{{"settings", {{"theme", "light"}}}}; });
  rpc.addAsync("app.ready", [&](const Json&, Reply reply, const CallContext&) {
    if (ready) reply.ok(Json{{"success", true}});
    else waiting.push_back(reply);
  });
  Json early = firstDocumentData(rpc);
  EXPECT_EQ(early, (Json{{"entries", {{"k", "v"}}}, {"settings", {{"theme", "light"}}}, {"ready", false}}));
  for (auto& reply : waiting) reply.ok(Json{{"success", true}});  // answers after the gathering ended
  ready = true;
  EXPECT_EQ(firstDocumentData(rpc)["ready"], true);
}

}  // namespace
}  // namespace zv::host
