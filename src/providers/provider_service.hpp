#pragma once
// ProviderService: the user's providers and their chosen models, kept in the tables
// zv_providers and zv_providerModels, with an in-memory copy that follows both tables
// and the current provider/model selection.
//
// App thread only. Store calls are synchronous, so initialisation completes inside
// init(); every operation throws std::runtime_error when initialisation failed (or
// has not run), and store errors of single operations propagate.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_record.hpp"
#include "util/json.hpp"

namespace zv {
class SecretStore;
}
namespace zv::storage {
class ObjectStore;
}

namespace zv::providers {

// The two settings the selection lives in ("currentProvider", "currentModel").
class SelectionSettings {
 public:
  virtual ~SelectionSettings() = default;
  virtual std::string get(std::string_view key) const = 0;
  virtual void set(std::string_view key, const std::string& value) = 0;
};

// The key-value entries the service reads once ("config/providerList").
class LegacyKv {
 public:
  virtual ~LegacyKv() = default;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
};

struct NewProviderInput {
  std::string name;
  std::string baseUrl;
  std::string apiKey;
  std::vector<std::string> models;
  std::string providerType = "openai";
  std::optional<std::string> defaultBaseUrl;
};

// Read/write view of the current selection (useModelSelection).
class ModelSelection {
 public:
  ModelSelection(SelectionSettings& settings, const class ProviderService& service)
      : settings_(settings), service_(service) {}
  std::string currentModel() const { return settings_.get("currentModel"); }
  std::string currentProvider() const { return settings_.get("currentProvider"); }
  const ProviderRecord* activeProvider() const;
  void setCurrentModelOnly(const std::string& model) { settings_.set("currentModel", model); }
  void setCurrentProviderOnly(const std::string& key) { settings_.set("currentProvider", key); }
  void setCurrentModelAndProvider(const std::string& model, const std::string& key) {
    settings_.set("currentModel", model);
    settings_.set("currentProvider", key);
  }

 private:
  SelectionSettings& settings_;
  const ProviderService& service_;
};

class ProviderService {
 public:
  // `secrets` protects API keys at rest; null keeps them as given (tests only).
  ProviderService(storage::ObjectStore& store, LegacyKv& kv, SelectionSettings& settings, const SecretStore* secrets);
  ~ProviderService();
  ProviderService(const ProviderService&) = delete;
  ProviderService& operator=(const ProviderService&) = delete;

  // Legacy migration, preset merge, cache load, table observation. Returns false
  // (and logs "[ProviderService] 初始化失败:") when a step failed.
  bool init();
  bool isInitialized() const { return initialized_; }
  const std::optional<std::string>& initError() const { return initError_; }
  // Throws the initialisation failure.
  void ready() const;

  // Live views, in display order (preset first, then by display name).
  const std::vector<ProviderRecord>& providerList() const { return list_; }
  std::vector<ProviderRecord> activeProviders() const;
  const ProviderRecord* getProvider(std::string_view key) const;
  std::vector<std::string> getProviderSelectedModels(std::string_view key) const;
  bool isModelSelectedByProvider(std::string_view key, std::string_view model) const;

  std::string addProvider(const NewProviderInput& input);
  // Stores a provider read from an export file under its own key (the API key sealed at
  // rest like any other), with its models; the selection is left alone. The cache follows
  // once the write commits, so this may run inside a larger transaction. Throws when the
  // key is already stored.
  void importProvider(const ProviderRecord& record);
  // With no model chosen, the first model of an active provider becomes the current one
  // (an imported provider, once its write has committed).
  void adoptFirstModel(const ProviderRecord& provider);
  // `changes`: any record fields plus `selectedModels`; wrong-typed fields are ignored.
  void updateProvider(const std::string& key, const Json& changes);
  bool removeProvider(const std::string& key);
  void setProviderActive(const std::string& key, bool active);
  void addModelToProvider(const std::string& key, const std::string& model);
  void removeModelFromProvider(const std::string& key, const std::string& model);
  void deleteModelFromAvailable(const std::string& key, const std::string& model) { removeModelFromProvider(key, model); }
  std::optional<ProviderRecord> loadProviderWithModels(const std::string& key);

  ModelSelection& selection() { return selection_; }
  const ModelSelection& selection() const { return selection_; }

  // Called after every change of the caches.
  void onChange(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

 private:
  // Repositories over the two tables.
  std::vector<ProviderRecord> readAllProviders();
  std::optional<ProviderRecord> readProvider(const std::string& key);
  void putProvider(const ProviderRecord& record);
  void deleteProviderRows(const std::string& key);
  std::vector<Json> readAllModelRows();
  std::vector<std::string> getModels(const std::string& key);
  void setModels(const std::string& key, const std::vector<std::string>& names);
  void addModel(const std::string& key, const std::string& name);
  void removeModel(const std::string& key, const std::string& name);

  void migrateLegacy();
  void ensurePresets();
  void refresh();
  void applySnapshot(const ProviderRecord& snapshot);
  void reconcileCurrentModel(const std::string& key, const std::vector<std::string>& models);
  void selectAfterActivation(const ProviderRecord& snapshot);
  std::optional<ProviderRecord> snapshotOrLoad(const std::string& key);
  void changed();

  Json toStored(const ProviderRecord& record) const;
  ProviderRecord fromStored(const Json& stored) const;

  storage::ObjectStore& store_;
  LegacyKv& kv_;
  SelectionSettings& settings_;
  const SecretStore* secrets_;
  ModelSelection selection_;
  bool initialized_ = false;
  std::optional<std::string> initError_;
  std::vector<ProviderRecord> list_;  // providerMap, in display order
  std::map<std::string, std::vector<std::string>> models_;  // providerModelsMap
  std::uint64_t listener_ = 0;
  std::vector<std::function<void()>> listeners_;
};

// Display order: presets first, then display names compared without letter case.
void sortForDisplay(std::vector<ProviderRecord>& providers);

}  // namespace zv::providers
