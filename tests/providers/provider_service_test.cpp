/*
 * Tests the provider service against a real object store: preset merging, purging of the trial
 * entry, copying of legacy key-value data, protection of keys at rest, display order, cache
 * refresh on outside writes, and how the current provider and model follow edits. Tests call
 * start() once and restart() to rebuild store and service over the same file while settings and
 * legacy entries carry over, which is how persistence and start-up work are checked. providers()
 * and models() write the tables directly to plant data the public methods would not create.
 */
#include "providers/provider_service.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"

using namespace zv::providers;
using namespace zv::providers::test;
using zv::Json;

namespace {
class ProviderServiceTest : public ProviderFixture {};
}  // namespace


// A fresh store gets the preset row but no model rows, and the preset starts active with an empty
// selection.
TEST_F(ProviderServiceTest, FreshDatabaseHasOnlyTheOllamaPreset) {
  auto& s = start();
  ASSERT_EQ(s.providerList().size(), 1u);
  const auto& p = s.providerList()[0];
  EXPECT_EQ(p.key, "ollama");
  EXPECT_TRUE(p.isActive);
  EXPECT_TRUE(p.selectedModels.empty());
  EXPECT_EQ(p.baseUrl, "http://127.0.0.1:11434");
  EXPECT_EQ(models().count(), 0u);
}

TEST_F(ProviderServiceTest, PresetMergeKeepsUserValuesAndRestoresDeletedPreset) {
  auto& s = start();
  // Five fields change at once so the restart shows which ones the merge keeps from the stored row
  // and which it takes from the preset.
  s.updateProvider("ollama", Json{{"isActive", false}, {"baseUrl", "http://box:11434"}, {"apiKey", "tok-abcdef"},
                                  {"displayName", "Renamed"}, {"selectedModels", {"b", "a"}}});
  auto& s2 = restart();
  const auto* o = s2.getProvider("ollama");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->isActive);
  EXPECT_EQ(o->baseUrl, "http://box:11434");
  EXPECT_EQ(o->apiKey, "tok-abcdef");
  EXPECT_EQ(o->displayName, "Ollama");  // preset fields win
  EXPECT_EQ(o->selectedModels, (std::vector<std::string>{"b", "a"}));

  std::string custom = s2.addProvider(input("Zeta"));
  // The preset can be removed and stays gone for this service; the next start re-adds it with its
  // defaults, not the earlier user values.
  EXPECT_TRUE(s2.removeProvider("ollama"));
  EXPECT_EQ(keys(s2.providerList()), std::vector<std::string>{custom});
  auto& s3 = restart();
  ASSERT_EQ(s3.providerList().size(), 2u);
  EXPECT_EQ(s3.providerList()[0].key, "ollama");
  EXPECT_TRUE(s3.providerList()[0].isActive);
  EXPECT_TRUE(s3.providerList()[0].selectedModels.empty());
}

TEST_F(ProviderServiceTest, FreetrialIsRemovedWithItsModels) {
  start();
  // The row and its model are planted after start, so only the following start-up can purge them.
  providers().put(Json{{"key", "freetrial"}, {"origin", "preset"}, {"displayName", "Trial"}, {"apiKey", ""}});
  models().add(Json{{"providerKey", "freetrial"}, {"modelName", "x"}, {"createdAt", 1}});
  auto& s = restart();
  EXPECT_FALSE(s.getProvider("freetrial"));
  EXPECT_FALSE(providers().get("freetrial"));
  // The model row is deleted too, not only the provider row.
  EXPECT_EQ(models().count(), 0u);
}

TEST_F(ProviderServiceTest, LegacyKeyValueCopy) {
  // Each case leaves a legacy provider list under config/providerList; start-up must consume the
  // entry whether or not it parses, and only the unparsable value logs a warning.
  struct Case { std::string name; std::optional<std::string> value; std::vector<std::string> expectKeys; bool warns; };
  const std::vector<Case> cases = {
      {"object of providers",
       R"({"a":{"key":"deepseek","origin":"custom","displayName":"DeepSeek","apiKey":"sk-legacy-999","selectedModels":["deepseek-chat","deepseek-reasoner"]}})",
       {"ollama", "deepseek"}, false},
      {"array", R"([{"key":"openai","displayName":"OpenAI","apiKey":"sk-legacy-111"}])", {"ollama", "openai"}, false},
      {"empty array", "[]", {"ollama"}, false},
      {"unparsable", "{not json", {"ollama"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared so each case starts with no rows and the preset comes back through
    // start-up.
    providers().clear();
    models().clear();
    kv.values["config/providerList"] = *c.value;
    logLines.clear();
    auto& s = restart();
    // The entry is removed even when it was empty or failed to parse, so a bad value is not
    // retried at every start.
    EXPECT_EQ(kv.values.count("config/providerList"), 0u);
    std::vector<std::string> got = keys(s.providerList());
    EXPECT_EQ(got, c.expectKeys);
    // The warning is recognised by its [ProviderService] prefix and two fixed phrases it must
    // contain.
    bool warned = std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) { return l.find("[ProviderService]") == 0 && l.find("迁移") != std::string::npos && l.find("失败") != std::string::npos; });
    EXPECT_EQ(warned, c.warns);
  }
  // The object case kept the model order.
  providers().clear();
  // The loop's last start consumed the entry, so it is put back for one more copy.
  kv.values["config/providerList"] = *cases[0].value;
  auto& s = restart();
  EXPECT_EQ(s.getProviderSelectedModels("deepseek"), (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
  EXPECT_EQ(s.getProvider("deepseek")->apiKey, "sk-legacy-999");
}

TEST_F(ProviderServiceTest, ApiKeysAreProtectedAtRestAndClearTextIsRewritten) {
  auto& s = start();
  std::string key = s.addProvider(input("My API", {}, "sk-live-abcdef123"));
  auto stored = providers().get(key);
  ASSERT_TRUE(stored);
  // Reads the raw column, bypassing the service, to see what is actually stored.
  std::string atRest = (*stored)["apiKey"];
  EXPECT_NE(atRest, "sk-live-abcdef123");
  EXPECT_TRUE(zv::SecretStore::looksProtected(atRest));
  EXPECT_EQ(s.getProvider(key)->apiKey, "sk-live-abcdef123");

  // Older data with a clear-text key: read, and rewritten protected at the next start.
  providers().put(Json{{"key", "openai"}, {"origin", "custom"}, {"displayName", "OpenAI"}, {"apiKey", "sk-plain-777777"}});
  auto& s2 = restart();
  EXPECT_EQ(s2.getProvider("openai")->apiKey, "sk-plain-777777");
  EXPECT_TRUE(zv::SecretStore::looksProtected((*providers().get("openai"))["apiKey"].get<std::string>()));
  // The "ollama" placeholder is not a secret and stays readable.
  EXPECT_EQ((*providers().get("ollama"))["apiKey"], "ollama");

  // The clear keys are logged directly, so this checks that the log output itself hides them, not
  // only that the service never prints them.
  zv::log::Logger("Test").info("key is sk-live-abcdef123 and sk-plain-777777");
  for (const auto& line : logLines) {
    EXPECT_EQ(line.find("sk-live-abcdef123"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-plain-777777"), std::string::npos) << line;
  }
}

TEST_F(ProviderServiceTest, DisplayOrderAndLiveCache) {
  auto& s = start();
  s.addProvider(input("zeta"));
  s.addProvider(input("Alpha"));
  s.addProvider(input("beta"));
  // The list is read only after one loop turn, since additions may reach the cache later; the
  // preset comes first, then custom providers by display name ignoring case.
  loop.poll();
  std::vector<std::string> names;
  for (const auto& p : s.providerList()) names.push_back(p.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Ollama", "Alpha", "beta", "zeta"}));

  // A write to the tables from elsewhere reaches the cache after the loop turn.
  int changes = 0;
  s.onChange([&] { ++changes; });
  models().add(Json{{"providerKey", "ollama"}, {"modelName", "llama3"}, {"createdAt", 5}});
  // The two-second limit keeps a missed change event from hanging the test; the check after it
  // then fails instead.
  loop.runUntil([&] { return changes > 0; }, std::chrono::seconds(2));
  EXPECT_EQ(s.getProviderSelectedModels("ollama"), std::vector<std::string>{"llama3"});
}

TEST_F(ProviderServiceTest, ReconcileCurrentModel) {
  auto& s = start();
  std::string p = s.addProvider(input("P", {"m1", "m2", "m3"}));
  std::string q = s.addProvider(input("Q", {"q1"}));
  struct Case { std::string name; std::string provider, model; std::function<void()> act; std::string expProvider, expModel; };
  // Cases run in order over the same two providers, so each sees what earlier cases left: m1 and
  // m3 are gone before the later ones. A current model that is empty or missing from the list
  // gives way to the first model, and the provider setting is kept even after that provider is
  // removed.
  const std::vector<Case> cases = {
      {"removing current model picks the first remaining", p, "m1", [&] { s.removeModelFromProvider(p, "m1"); }, p, "m2"},
      {"removing the last model empties the model", p, "m3", [&] { s.updateProvider(p, Json{{"selectedModels", {"m3"}}}); s.removeModelFromProvider(p, "m3"); }, p, ""},
      {"another provider's change leaves the selection", p, "m2", [&] { s.removeModelFromProvider(q, "q1"); }, p, "m2"},
      {"empty model takes the first added", p, "", [&] { s.addModelToProvider(p, "new"); }, p, "new"},
      {"list replaced without the model", p, "gone", [&] { s.updateProvider(p, Json{{"selectedModels", {"x", "y"}}}); }, p, "x"},
      {"removing current provider leaves it", p, "x", [&] { s.removeProvider(p); }, p, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are written directly, not through the service, so only the action under test can
    // change them.
    settings.values["currentProvider"] = c.provider;
    settings.values["currentModel"] = c.model;
    c.act();
    EXPECT_EQ(settings.get("currentProvider"), c.expProvider);
    EXPECT_EQ(settings.get("currentModel"), c.expModel);
  }
}

TEST_F(ProviderServiceTest, SelectAfterActivation) {
  auto& s = start();
  std::string p = s.addProvider(input("P", {"m1", "m2"}));
  s.setProviderActive(p, false);
  s.setProviderActive(p, true);
  EXPECT_EQ(settings.get("currentProvider"), p);
  EXPECT_EQ(settings.get("currentModel"), "m1");
  // Already set: activation does not steal the selection.
  std::string q = s.addProvider(input("Q", {"q1"}));
  // Q is added while P and m1 are current, so neither the add nor Q's reactivation moves the
  // provider.
  s.setProviderActive(q, false);
  s.setProviderActive(q, true);
  EXPECT_EQ(settings.get("currentProvider"), p);
}

// With no model chosen a send can only fail: the first model an active provider gains
// becomes the current one, even while another provider (say the Ollama preset) is current.
TEST_F(ProviderServiceTest, FirstAddedModelBecomesCurrentWhenNoneIsChosen) {
  struct Case {
    std::string name;
    std::string currentProvider, currentModel;
    std::function<std::string(ProviderService&)> act;  // yields the provider expected current
    std::string expModel;
  };
  const std::vector<Case> cases = {
      {"a provider added with models", "", "", [&](ProviderService& s) { return s.addProvider(input("A", {"a1", "a2"})); }, "a1"},
      {"a model added to a new provider while Ollama is current", "ollama", "",
       [&](ProviderService& s) {
         auto k = s.addProvider(input("B", {}));
         s.addModelToProvider(k, "b1");
         s.addModelToProvider(k, "b2");
         return k;
       },
       "b1"},
      {"a fetched list set at once", "", "",
       [&](ProviderService& s) {
         auto k = s.addProvider(input("C", {}));
         s.updateProvider(k, Json{{"selectedModels", {"c1", "c2"}}});
         return k;
       },
       "c1"},
      {"a switched-off provider gains a model", "", "",
       [&](ProviderService& s) {
         auto k = s.addProvider(input("D", {}));
         s.setProviderActive(k, false);
         // A switched-off provider's new model is not taken, so the model stays empty.
         s.addModelToProvider(k, "d1");
         return std::string();
       },
       ""},
      {"a model is already chosen", "ollama", "llama3",
       [&](ProviderService& s) {
         s.addProvider(input("E", {"e1"}));
         return std::string("ollama");
       },
       "llama3"},
  };
  // restart() gives each case a new service over the rows earlier cases left; the settings are
  // then overwritten so each case starts from its own selection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = restart();
    settings.values["currentProvider"] = c.currentProvider;
    settings.values["currentModel"] = c.currentModel;
    std::string expected = c.act(s);
    // An empty expected provider skips the provider check.
    if (!expected.empty()) { EXPECT_EQ(settings.get("currentProvider"), expected); }
    EXPECT_EQ(settings.get("currentModel"), c.expModel);
  }
}

// Data from before that rule (models stored, none chosen) gets it at start-up, so the page
// needs no copy of it.
TEST_F(ProviderServiceTest, StartUpChoosesTheFirstModelOfAnActiveProviderWhenNoneIsChosen) {
  // Adding providers with models would itself choose one, so the selection is cleared before the
  // restart to stand for older data with models but no choice.
  auto& s = start();
  std::string off = s.addProvider(input("Off", {"o1"}));
  std::string on = s.addProvider(input("On", {"n1", "n2"}));
  // Off is deactivated so only On's first model qualifies, even though Off was added first.
  s.setProviderActive(off, false);
  settings.values["currentProvider"] = "";
  settings.values["currentModel"] = "";
  restart();
  EXPECT_EQ(settings.get("currentProvider"), on);
  EXPECT_EQ(settings.get("currentModel"), "n1");

  // A chosen model stays, even one of another provider.
  settings.values["currentProvider"] = "ollama";
  settings.values["currentModel"] = "llama3";
  restart();
  EXPECT_EQ(settings.get("currentModel"), "llama3");
}

TEST_F(ProviderServiceTest, ModelsKeepOrderAndNoDuplicates) {
  auto& s = start();
  std::string p = s.addProvider(input("P", {"c", "a", "b"}));
  // A duplicate add is ignored and a new model goes to the end; four rows, and the same order
  // after the restart, show the order is stored and not only cached.
  s.addModelToProvider(p, "a");
  s.addModelToProvider(p, "d");
  EXPECT_EQ(models().count(), 4u);
  auto& s2 = restart();
  EXPECT_EQ(s2.getProviderSelectedModels(p), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_TRUE(s2.isModelSelectedByProvider(p, "d"));
}

TEST_F(ProviderServiceTest, UpdatingAMissingProviderWarnsAndChangesNothing) {
  auto& s = start();
  // The exact warning text is matched, including the quoted key.
  s.updateProvider("nope", Json{{"displayName", "x"}});
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
    return l == "[ProviderService] 更新失败，供应商 \"nope\" 不存在";
  }));
  // Adding a model to a missing provider writes no row.
  s.addModelToProvider("nope", "m");
  EXPECT_EQ(models().count(), 0u);
  EXPECT_FALSE(s.removeProvider("nope"));
  // Bad field types from a caller are ignored, not stored.
  s.updateProvider("ollama", Json{{"isActive", "yes"}, {"displayName", 5}, {"key", "hijack"}});
  EXPECT_TRUE(s.getProvider("ollama")->isActive);
  EXPECT_EQ(s.getProvider("ollama")->displayName, "Ollama");
  // A key among the changes neither renames nor copies the row.
  EXPECT_FALSE(providers().get("hijack"));
}

TEST_F(ProviderServiceTest, AddProviderOfOllamaType) {
  auto& s = start();
  // With providerType set to the local kind, the given key is replaced by the placeholder and
  // hidden, the row stays custom, and the given base URL becomes its default.
  NewProviderInput in = input("Local box", {"llama3"}, "ignored-key-123");
  in.providerType = "ollama";
  std::string key = s.addProvider(in);
  const auto* p = s.getProvider(key);
  EXPECT_EQ(p->apiKey, "ollama");
  EXPECT_FALSE(p->showApiKey);
  EXPECT_EQ(p->origin, "custom");
  EXPECT_EQ(p->defaultBaseUrl, in.baseUrl);
  EXPECT_EQ(key.rfind("custom_Local_box_", 0), 0u);
}

TEST_F(ProviderServiceTest, FailedInitialisationFailsEveryOperation) {
  store->table("zv_providers");  // tables exist; now break the store
  // Dropping the table under the open store makes the next init fail.
  db->exec("DROP TABLE zv_providers");
  // The service is built directly rather than through start(), which would report the failed init
  // as a test failure.
  service = std::make_unique<ProviderService>(*store, kv, settings, secrets.get());
  EXPECT_FALSE(service->init());
  // After a failed init both ready() and addProvider() throw runtime_error instead of working on
  // partial state.
  EXPECT_THROW(service->ready(), std::runtime_error);
  EXPECT_THROW(service->addProvider(input("x")), std::runtime_error);
  EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) { return l.rfind("[ProviderService] 初始化失败:", 0) == 0; }));
}
