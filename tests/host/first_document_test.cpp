/*
 * Tests how the desktop host hands startup data to the first page. withFirstDocumentData puts a
 * JSON block into the HTML, ahead of </head>. firstDocumentData gathers entries, settings and
 * readiness through the bridge. FirstDocumentAhead gathers early on prepare and hands the data out
 * once on take, discarding it after a kv or settings notification or stop. Fake bridges answer
 * app.ready at once or hold the reply.
 */
#include "host/first_document.hpp"

#include <gtest/gtest.h>

#include "util/rpc.hpp"

namespace zv::host {
namespace {

// The block's text, as a page would read it.
std::string blockText(const std::string& html) {
  // Returns the text from the end of the block's opening tag up to the next </script>, or empty
  // when no block is found.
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
  // No '<' may appear, so no value can form a closing tag or a comment opener, yet the text must
  // still parse back to the same data.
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
  // While app.ready holds its reply, gathering still returns, with ready false.
  Json early = firstDocumentData(rpc);
  EXPECT_EQ(early, (Json{{"entries", {{"k", "v"}}}, {"settings", {{"theme", "light"}}}, {"ready", false}}));
  for (auto& reply : waiting) reply.ok(Json{{"success", true}});  // answers after the gathering ended
  ready = true;
  EXPECT_EQ(firstDocumentData(rpc)["ready"], true);
}

// A bridge with the three methods the gathering calls; `ready` says whether migrations ended.
struct FakeCore {
  Rpc rpc;
  bool ready = true;
  std::vector<Reply> waiting;
  // Answers every held app.ready reply and empties the list; later calls see ready and answer at
  // once.
  void finishMigrations() {
    ready = true;
    for (auto& reply : waiting) reply.ok(Json{{"success", true}});
    waiting.clear();
  }
  FakeCore() {
    rpc.add("kv.getAll", [](const Json&, const CallContext&) { return Json{{"entries", {{"k", "v"}}}}; });
    rpc.add("settings.get", [](const Json&, const CallContext&) { return Json{{"settings", {{"theme", "dark"}}}}; });
    rpc.addAsync("app.ready", [this](const Json&, Reply reply, const CallContext&) {
      if (ready) reply.ok(Json{{"success", true}});
      else waiting.push_back(reply);
    });
  }
};

TEST(FirstDocument, GatheredAheadIsHandedOutOnceAndOnlyWhileNothingChanged) {
  struct Case {
    const char* name;
    bool ready;
    const char* notification;  // pushed between gathering and taking; "" for none
    bool handedOut;
  };
  // kv.changed, kv.cleared and settings.changed make the early data stale, while other
  // notifications leave it valid. A core still migrating yields nothing to hand out.
  const Case cases[] = {
      {"unchanged", true, "", true},
      {"an entry changed", true, "kv.changed", false},
      {"entries cleared", true, "kv.cleared", false},
      {"settings changed", true, "settings.changed", false},
      {"another notification", true, "chats.changed", true},
      {"core still migrating", false, "", false},
  };
  const Json expected = {{"entries", {{"k", "v"}}}, {"settings", {{"theme", "dark"}}}, {"ready", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    core.ready = c.ready;
    FirstDocumentAhead ahead(core.rpc);
    ahead.prepare();
    if (*c.notification) core.rpc.notify(c.notification, Json::object());
    auto data = ahead.take();
    ASSERT_EQ(data.has_value(), c.handedOut);
    if (data) {
      EXPECT_EQ(*data, expected);
    }
    EXPECT_FALSE(ahead.take()) << "handed out twice";
    // After stop, no bridge client may remain connected.
    ahead.stop();
    EXPECT_EQ(core.rpc.clientCount(), 0u) << "the watcher stays connected";
  }
}

TEST(FirstDocument, GatheredAheadOnceTheMigrationsEnd) {
  FakeCore core;
  core.ready = false;
  FirstDocumentAhead ahead(core.rpc);
  ahead.prepare();
  EXPECT_FALSE(ahead.take());
  core.finishMigrations();
  auto data = ahead.take();
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["ready"], true);
  ahead.stop();
}

// Stopping discards the pending gathering, so the late reply and later notifications have no
// effect. A fresh prepare with migrations finished hands data out again.
TEST(FirstDocument, StoppedBeforeTheRequestHandsOutNothing) {
  FakeCore core;
  FirstDocumentAhead ahead(core.rpc);
  core.ready = false;
  ahead.prepare();
  ahead.stop();
  core.finishMigrations();  // answers the stopped watcher too late
  EXPECT_FALSE(ahead.take());
  core.rpc.notify("kv.changed", Json::object());  // no watcher left to hear it
  ahead.prepare();  // a second gathering starts afresh
  EXPECT_TRUE(ahead.take());
  ahead.stop();
}

}  // namespace
}  // namespace zv::host
