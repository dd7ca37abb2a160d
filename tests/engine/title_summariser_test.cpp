// The one rule that picks a title request's model, over the cases where the earlier two
// rules disagreed (a half-set dedicated model, a window's partial choice, no answer model).
#include "engine/title_summariser.hpp"

#include <gtest/gtest.h>

#include "providers/provider_record.hpp"

namespace zv::engine {
namespace {

// "a" has its own baseUrl, while "b" has only defaultBaseUrl, which the cases expect to be used as
// b's address. Any other key, including the default openai, finds no record, so that case has no
// key or address.
std::optional<providers::ProviderRecord> lookup(const std::string& key) {
  providers::ProviderRecord r;
  r.key = key;
  if (key == "a") {
    r.apiKey = "key-a";
    r.baseUrl = "http://127.0.0.1:1/a";
  } else if (key == "b") {
    r.apiKey = "key-b";
    r.defaultBaseUrl = "http://127.0.0.1:1/b";
  } else {
    return std::nullopt;
  }
  return r;
}

// Each case fixes the provider and model first, then takes the key and address from that
// provider's record unless the settings' dedicated overrides apply to it.
TEST(SummaryConfigFor, PicksOneModelWithItsKeyAndAddress) {
  providers::ModelClientConfig run;
  run.provider = "b";
  run.model = "answer-model";
  const Json current = {{"currentProvider", "a"}, {"currentModel", "current-model"}};
  Json separate = current;
  // The padded " a " must resolve to "a", so the summary provider is trimmed.
  separate.update(Json{{"enableSeparateSummaryModel", true}, {"summaryProvider", " a "}, {"summaryModel", "title-model"}});
  Json halfSet = current;
  // A blank summary model makes the whole dedicated pair unused, even with the switch on.
  halfSet.update(Json{{"enableSeparateSummaryModel", true}, {"summaryProvider", "b"}, {"summaryModel", "  "}});
  Json overrides = separate;
  overrides.update(Json{{"summaryApiKey", "own-key"}, {"summaryBaseURL", "http://127.0.0.1:2/own"}});
  Json switchedOff = overrides;
  // The dedicated key and address stay in settings but are ignored once the switch is off.
  switchedOff["enableSeparateSummaryModel"] = false;

  struct Case {
    const char* name;
    std::optional<SummaryConfig> given;
    bool withRun;
    Json settings;
    SummaryConfig expected;
  };
  const std::vector<Case> cases = {
      {"the answer's model", std::nullopt, true, current, {"b", "answer-model", "key-b", "http://127.0.0.1:1/b"}},
      {"no answer: the current model", std::nullopt, false, current,
       {"a", "current-model", "key-a", "http://127.0.0.1:1/a"}},
      {"nothing set: the defaults", std::nullopt, false, Json::object(), {"openai", "gpt-4o-mini", std::nullopt, std::nullopt}},
      {"the dedicated model wins over the answer's", std::nullopt, true, separate,
       {"a", "title-model", "key-a", "http://127.0.0.1:1/a"}},
      {"a half-set dedicated model is not used", std::nullopt, true, halfSet,
       {"b", "answer-model", "key-b", "http://127.0.0.1:1/b"}},
      {"the dedicated key and address", std::nullopt, false, overrides,
       {"a", "title-model", "own-key", "http://127.0.0.1:2/own"}},
      {"dedicated overrides unused when switched off", std::nullopt, false, switchedOff,
       {"a", "current-model", "key-a", "http://127.0.0.1:1/a"}},
      {"a window's full choice", SummaryConfig{"b", "given-model", "given-key", "http://127.0.0.1:3/g"}, true, separate,
       {"b", "given-model", "given-key", "http://127.0.0.1:3/g"}},
      {"a window's provider brings its own key, not the chosen one's", SummaryConfig{"b", "", std::nullopt, std::nullopt},
       false, overrides, {"b", "title-model", "key-b", "http://127.0.0.1:1/b"}},
      {"a window's model alone keeps the chosen provider", SummaryConfig{"", "given-model", std::nullopt, std::nullopt},
       true, current, {"b", "given-model", "key-b", "http://127.0.0.1:1/b"}},
  };
  for (const auto& c : cases) {
    // A null run pointer stands for a title request made without an answer, which sends the choice
    // to settings.
    SummaryConfig got = summaryConfigFor(c.given, c.withRun ? &run : nullptr, c.settings, lookup);
    EXPECT_EQ(got.provider, c.expected.provider) << c.name;
    EXPECT_EQ(got.model, c.expected.model) << c.name;
    EXPECT_EQ(got.apiKey, c.expected.apiKey) << c.name;
    EXPECT_EQ(got.baseURL, c.expected.baseURL) << c.name;
  }
}

}  // namespace
}  // namespace zv::engine
