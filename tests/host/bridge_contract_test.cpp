// Every core method the page calls must exist in the core as the front doors wire it: a
// button calling a method nobody registered fails only when a user presses it. The page's
// calls are read from its sources (ui/src, the fake core of its own tests left out).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "host/app_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// call('x.y'), call<T>('x.y') and bridge.call(...) with the method as a literal, and the
// method names a live list is given (subscribeMethod: 'x.y').
std::set<std::string> methodsIn(const std::string& text) {
  static const std::regex call(R"(\bcall\s*(?:<[^()]*?>)?\s*\(\s*['"`]([A-Za-z]+(?:\.[A-Za-z]+)+)['"`])");
  static const std::regex named(R"([A-Za-z]*[mM]ethod\s*:\s*['"`]([A-Za-z]+(?:\.[A-Za-z]+)+)['"`])");
  std::set<std::string> out;
  for (const auto* re : {&call, &named})
    for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

// Method -> the first file that calls it.
std::map<std::string, std::string> pageCalls(const fs::path& uiSrc) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(uiSrc)) {
    const auto& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".ts" && path.extension() != ".vue")) continue;
    auto relative = fs::relative(path, uiSrc).string();
    if (relative.rfind("testing/", 0) == 0 || relative.find(".test.") != std::string::npos) continue;
    std::ifstream in(path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& method : methodsIn(text)) out.emplace(method, relative);
  }
  return out;
}

TEST(BridgeContract, ScannerFindsEachFormOfCall) {
  const std::string sample = R"(
    call('chat.send', { chatId })
    call<{ success: boolean; providers: X[] }>(
      'providers.list')
    bridge.call<WindowState>("host.window.getState")
    { subscribeMethod: 'messages.subscribe', unsubscribeMethod: 'messages.unsubscribe' }
    t('chat.newChat')   // a catalogue key, not a call
    recall('x.y')
  )";
  EXPECT_EQ(methodsIn(sample), (std::set<std::string>{"chat.send", "providers.list", "host.window.getState",
                                                       "messages.subscribe", "messages.unsubscribe"}));
}

TEST(BridgeContract, EveryMethodThePageCallsIsRegistered) {
  const char* source = std::getenv("ZV_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "ZV_SOURCE_DIR names the repository";
  auto calls = pageCalls(fs::path(source) / "ui/src");
  // The scan must see the page at all: the send button's method is always there.
  ASSERT_TRUE(calls.count("chat.send")) << "no calls found under ui/src; has the call syntax changed?";
  // The version switcher and Undo call the core too; the fake core of the page's own tests
  // answering them proves nothing about the real one.
  for (const char* method : {"chat.showVersion", "chat.undoDelete"}) EXPECT_TRUE(calls.count(method)) << method;

  zv::testing::WiredCore core("zv-contract");
  for (const auto& [method, file] : calls)
    EXPECT_TRUE(core.rpc().has(method)) << file << " calls " << method << ", which the core does not have";
}

}  // namespace
