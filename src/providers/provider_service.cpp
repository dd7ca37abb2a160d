/*
 * Keeps providers in two places: rows in the providers and providerModels tables, and an in-memory
 * snapshot (list_ plus models_) that reads are served from. init must succeed first: it migrates
 * the legacy key-value list, reconciles stored rows with the presets, loads the snapshot and
 * subscribes to store flushes so that writes to either table reload it. Writes go to the store and
 * then patch the snapshot through applySnapshot, and each snapshot change notifies listeners. API
 * keys are protected on write, revealed on read and registered with the logger as secrets. Model
 * edits also keep the shared selection pointing at an existing model.
 */
#include "providers/provider_service.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "providers/provider_registry.hpp"
#include "storage/object_store.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "util/secret_store.hpp"

namespace zv::providers {

namespace {

const log::Logger logger("ProviderService");
constexpr const char* kLegacyKey = "config/providerList";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty and "ollama" keys are never protected and never registered as log secrets.
bool isPlaceholderKey(const std::string& key) { return key.empty() || key == "ollama"; }

// "present" in the sense of the merge rules: the field exists and is not null.
const Json* present(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const ProviderRecord* ModelSelection::activeProvider() const {
  // Resolves the current selection against the in-memory snapshot only; an empty key or a key
  // missing from the snapshot gives nullptr.
  std::string key = currentProvider();
  if (key.empty()) return nullptr;
  return service_.getProvider(key);
}

void sortForDisplay(std::vector<ProviderRecord>& providers) {
  // Presets first, then case-insensitive name order with exact byte order as tie-break, e.g.
  // "alpha", "Beta", "beta"; stable_sort keeps store order for identical names.
  std::stable_sort(providers.begin(), providers.end(), [](const ProviderRecord& a, const ProviderRecord& b) {
    bool pa = a.origin == "preset", pb = b.origin == "preset";
    if (pa != pb) return pa;
    std::string la = toLower(a.displayName), lb = toLower(b.displayName);
    if (la != lb) return la < lb;
    return a.displayName < b.displayName;
  });
}

ProviderService::ProviderService(storage::ObjectStore& store, LegacyKv& kv, SelectionSettings& settings,
                                 const SecretStore* secrets)
    : store_(store), kv_(kv), settings_(settings), secrets_(secrets), selection_(settings, *this) {}

ProviderService::~ProviderService() {
  // Unsubscribes so the flush callback, which captures this, no longer refers to a destroyed
  // service.
  if (listener_) store_.removeListener(listener_);
}

// ---- Stored form ----

Json ProviderService::toStored(const ProviderRecord& r) const {
  Json j = toJson(r, false);
  // Absent URLs are dropped from the row rather than stored as null.
  if (!r.baseUrl) j.erase("baseUrl");
  if (!r.defaultBaseUrl) j.erase("defaultBaseUrl");
  // Without a secret store the key is stored as given.
  if (secrets_ && !isPlaceholderKey(r.apiKey)) j["apiKey"] = secrets_->protect(r.apiKey);
  return j;
}

ProviderRecord ProviderService::fromStored(const Json& stored) const {
  ProviderRecord r = providerFromJson(stored);
  // Only values recognised as protected are revealed, so keys written without a secret store pass
  // through as plain text.
  if (secrets_ && SecretStore::looksProtected(r.apiKey)) {
    if (auto plain = secrets_->reveal(r.apiKey)) {
      r.apiKey = *plain;
    } else {
      logger.warn("供应商", r.key, "的 API Key 无法解密，已视为未设置");
      // A key that cannot be revealed becomes empty, which counts as unset and makes hasApiKey
      // false.
      r.apiKey.clear();
    }
  }
  // Registering the plain key with the logger after decoding keeps it out of log output.
  if (!isPlaceholderKey(r.apiKey)) log::addSecret(r.apiKey);
  return r;
}

// ---- Repositories ----

std::vector<ProviderRecord> ProviderService::readAllProviders() {
  std::vector<ProviderRecord> out;
  for (const auto& j : store_.table(storage::tables::providers).all()) out.push_back(fromStored(j));
  return out;
}

std::optional<ProviderRecord> ProviderService::readProvider(const std::string& key) {
  auto j = store_.table(storage::tables::providers).get(key);
  if (!j) return std::nullopt;
  return fromStored(*j);
}

void ProviderService::putProvider(const ProviderRecord& record) {
  store_.table(storage::tables::providers).put(toStored(record));
}

void ProviderService::deleteProviderRows(const std::string& key) {
  // The provider row and its model rows are removed in one transaction, so neither is left behind.
  store_.transaction([&] {
    store_.table(storage::tables::providers).remove(key);
    store_.table(storage::tables::providerModels).removeWhere(storage::Query::on("providerKey").equals(key));
  });
}

std::vector<Json> ProviderService::readAllModelRows() {
  auto rows = store_.table(storage::tables::providerModels).all();
  // createdAt order is the order in which models were chosen; every model list is read in it.
  storage::sortByField(rows, "createdAt");
  return rows;
}

std::vector<std::string> ProviderService::getModels(const std::string& key) {
  auto rows = store_.table(storage::tables::providerModels).toArray(storage::Query::on("providerKey").equals(key));
  storage::sortByField(rows, "createdAt");
  std::vector<std::string> names;
  for (const auto& r : rows)
    if (r.contains("modelName") && r["modelName"].is_string()) names.push_back(r["modelName"].get<std::string>());
  return names;
}

void ProviderService::setModels(const std::string& key, const std::vector<std::string>& names) {
  store_.transaction([&] {
    auto table = store_.table(storage::tables::providerModels);
    table.removeWhere(storage::Query::on("providerKey").equals(key));
    std::int64_t now = nowMs();
    std::vector<Json> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
      rows.push_back(Json{{"providerKey", key}, {"modelName", names[i]}, {"createdAt", now + static_cast<std::int64_t>(i)}});
    if (!rows.empty()) table.addMany(std::move(rows));
  });
}

void ProviderService::addModel(const std::string& key, const std::string& name) {
  store_.transaction([&] {
    auto table = store_.table(storage::tables::providerModels);
    // A name already present ends the transaction without writing, so duplicates never reach the
    // table.
    for (const auto& r : table.toArray(storage::Query::on("providerKey").equals(key)))
      if (r.value("modelName", "") == name) return;
    // Within one millisecond of a setModels the clock alone would sort the new row
    // before the ones written with now + index; keep it after the provider's last row.
    std::int64_t createdAt = nowMs();
    // E.g. after setModels at 1000 with three names, an add at now 1001 gets max(1001, 1002 + 1) =
    // 1003.
    for (const auto& r : table.toArray(storage::Query::on("providerKey").equals(key)))
      if (r.contains("createdAt") && r["createdAt"].is_number_integer())
        createdAt = std::max(createdAt, r["createdAt"].get<std::int64_t>() + 1);
    table.add(Json{{"providerKey", key}, {"modelName", name}, {"createdAt", createdAt}});
  });
}

void ProviderService::removeModel(const std::string& key, const std::string& name) {
  // Removes every row with that name for the provider, outside any transaction; the ids come from
  // the rows' id field.
  auto table = store_.table(storage::tables::providerModels);
  std::vector<Json> ids;
  for (const auto& r : table.toArray(storage::Query::on("providerKey").equals(key)))
    if (r.value("modelName", "") == name) ids.push_back(r["id"]);
  if (!ids.empty()) table.removeMany(ids);
}

// ---- Initialisation ----

bool ProviderService::init() {
  try {
    // The order matters: migration writes legacy rows, ensurePresets then merges them with the
    // presets, and refresh loads the result.
    migrateLegacy();
    ensurePresets();
    refresh();
    // Drops the listener of an earlier init, so repeated calls do not stack subscriptions.
    if (listener_) store_.removeListener(listener_);
    listener_ = store_.onFlush([this](const storage::ChangeList& changes) {
      bool ours = false;
      for (const auto& c : changes) {
        // Changes without a table are skipped; only the two provider tables trigger a reload.
        if (!c.table) continue;
        if (c.table->name == storage::tables::providers || c.table->name == storage::tables::providerModels) ours = true;
      }
      if (!ours) return;
      // A failed reload is only logged, and the previous snapshot stays in place.
      try {
        refresh();
      } catch (const std::exception& e) {
        logger.error("监听供应商数据失败:", e);
      }
    });
    initialized_ = true;
    initError_.reset();
    // Iterates a copy of list_, so the loop is unaffected if list_ is replaced meanwhile; when no
    // model is chosen, the first active provider with models supplies it.
    for (const auto& p : std::vector<ProviderRecord>(list_)) adoptFirstModel(p);
    return true;
  } catch (const std::exception& e) {
    logger.error("初始化失败:", e);
    initError_ = e.what();
    return false;
  }
}

void ProviderService::ready() const {
  // Throws the last init error, or a generic message if init never ran.
  if (initialized_) return;
  throw std::runtime_error(initError_ ? *initError_ : "Provider service is not initialised");
}

void ProviderService::migrateLegacy() {
  std::optional<std::string> text;
  // A failing key-value read skips migration and leaves the legacy entry in place.
  try {
    text = kv_.get(kLegacyKey);
  } catch (const std::exception& e) {
    logger.warn("迁移旧版供应商数据失败，已忽略:", e);
    return;
  }
  if (!text) return;
  try {
    auto parsed = parseJson(*text);
    if (!parsed) throw std::runtime_error("legacy provider list is not JSON");
    std::vector<Json> items;
    // Accepts a list of records or an object whose values are records; the object's keys are
    // ignored.
    if (parsed->is_array()) {
      for (const auto& v : *parsed) items.push_back(v);
    } else if (parsed->is_object()) {
      for (auto it = parsed->begin(); it != parsed->end(); ++it) items.push_back(*it);
    } else {
      throw std::runtime_error("legacy provider list has an unknown shape");
    }
    // An empty legacy list is simply deleted.
    if (items.empty()) {
      kv_.remove(kLegacyKey);
      return;
    }
    store_.transaction([&] {
      for (const auto& item : items) {
        if (!item.is_object()) continue;
        ProviderRecord r = providerFromJson(item);
        // Non-object items and records without a key are skipped without a report.
        if (r.key.empty()) continue;
        putProvider(r);
        setModels(r.key, r.selectedModels);
      }
    });
    kv_.remove(kLegacyKey);
    logger.info("供应商数据已从键值存储迁移到数据库");
  } catch (const std::exception& e) {
    // Parse and write failures also delete the legacy entry, so unreadable data is dropped rather
    // than retried on the next start.
    logger.warn("迁移旧版供应商数据失败，已忽略:", e);
    try {
      kv_.remove(kLegacyKey);
    } catch (...) {
    }
  }
}

void ProviderService::ensurePresets() {
  auto table = store_.table(storage::tables::providers);
  std::vector<Json> stored = table.all();
  const auto& presets = presetProviders();
  // A fresh store just gets the presets with their empty model lists.
  if (stored.empty()) {
    store_.transaction([&] {
      for (const auto& p : presets) {
        putProvider(p);
        setModels(p.key, p.selectedModels);
      }
    });
    return;
  }
  // Attach each provider's models (snapshot form), revealing keys for the rewrite.
  std::map<std::string, std::vector<std::string>> byProvider;
  for (const auto& row : readAllModelRows())
    if (row.contains("providerKey") && row["providerKey"].is_string() && row.contains("modelName") && row["modelName"].is_string())
      byProvider[row["providerKey"].get<std::string>()].push_back(row["modelName"].get<std::string>());

  std::vector<Json> remaining;  // stored order
  for (auto& j : stored) {
    ProviderRecord r = fromStored(j);
    // Rows keyed "freetrial" or with an empty key stay out of the result, so the sweep below
    // deletes them.
    if (r.key == "freetrial" || r.key.empty()) continue;
    Json snap = j;
    // The revealed key replaces the protected one, so putProvider protects it afresh instead of
    // protecting protected text.
    snap["apiKey"] = r.apiKey;
    snap["selectedModels"] = byProvider[r.key];
    remaining.push_back(std::move(snap));
  }

  std::vector<ProviderRecord> result;
  for (const auto& preset : presets) {
    auto it = std::find_if(remaining.begin(), remaining.end(),
                           [&](const Json& s) { return s.value("key", "") == preset.key; });
    if (it == remaining.end()) {
      result.push_back(preset);
      continue;
    }
    Json s = *it;
    remaining.erase(it);
    ProviderRecord m = preset;
    // A preset keeps its fixed name, type and visibility flags and takes only user-editable values
    // from the stored row.
    if (preset.origin == "preset") {
      // The preset's own defaultBaseUrl wins; the stored one is used only when the preset has
      // none.
      if (!m.defaultBaseUrl) {
        if (const Json* d = present(s, "defaultBaseUrl"); d && d->is_string()) m.defaultBaseUrl = d->get<std::string>();
      }
      m.showDelete = true;
      if (const Json* v = present(s, "isActive"); v && v->is_boolean()) m.isActive = v->get<bool>();
      if (const Json* v = present(s, "selectedModels"); v && v->is_array()) m.selectedModels = v->get<std::vector<std::string>>();
      if (const Json* v = present(s, "apiKey"); v && v->is_string()) m.apiKey = v->get<std::string>();
      // A stored null or non-text baseUrl falls back to the preset's baseUrl, then to the default.
      if (preset.showBaseUrl) {
        if (const Json* v = present(s, "baseUrl"); v && v->is_string()) m.baseUrl = v->get<std::string>();
        else if (preset.baseUrl) m.baseUrl = preset.baseUrl;
        else m.baseUrl = m.defaultBaseUrl;
      } else {
        m.baseUrl.reset();
      }
    } else {
      // For other origins the stored fields override the preset wholesale.
      Json merged = toJson(preset, true);
      for (auto f = s.begin(); f != s.end(); ++f) merged[f.key()] = *f;
      m = providerFromJson(merged);
    }
    result.push_back(std::move(m));
  }
  // Non-preset rows follow the presets, in stored order.
  for (const auto& s : remaining) result.push_back(providerFromJson(s));

  // Every kept provider and its models are rewritten, then any primary key missing from the result
  // loses its provider and model rows.
  store_.transaction([&] {
    for (const auto& r : result) {
      putProvider(r);
      setModels(r.key, r.selectedModels);
    }
    std::vector<std::string> keep;
    for (const auto& r : result) keep.push_back(r.key);
    // Non-string primary keys are skipped and so stay in place.
    for (const auto& key : table.primaryKeys()) {
      if (!key.is_string()) continue;
      std::string k = key.get<std::string>();
      if (std::find(keep.begin(), keep.end(), k) == keep.end()) deleteProviderRows(k);
    }
  });
}

void ProviderService::refresh() {
  std::map<std::string, std::vector<std::string>> grouped;
  // Grouped in createdAt order; rows lacking either text field are ignored.
  for (const auto& row : readAllModelRows())
    if (row.contains("providerKey") && row["providerKey"].is_string() && row.contains("modelName") && row["modelName"].is_string())
      grouped[row["providerKey"].get<std::string>()].push_back(row["modelName"].get<std::string>());
  std::vector<ProviderRecord> providers = readAllProviders();
  sortForDisplay(providers);
  for (auto& p : providers) {
    auto it = grouped.find(p.key);
    p.selectedModels = it == grouped.end() ? std::vector<std::string>{} : it->second;
    // The snapshot always allows deletion, whatever the stored flag says.
    p.showDelete = true;
  }
  // models_ can hold entries for keys without a provider row; getProviderSelectedModels reads from
  // it.
  models_ = std::move(grouped);
  list_ = std::move(providers);
  changed();
}

void ProviderService::changed() {
  for (auto& fn : listeners_) fn();
}

// ---- Reads ----

std::vector<ProviderRecord> ProviderService::activeProviders() const {
  std::vector<ProviderRecord> out;
  for (const auto& p : list_)
    if (p.isActive) out.push_back(p);
  return out;
}

const ProviderRecord* ProviderService::getProvider(std::string_view key) const {
  for (const auto& p : list_)
    if (p.key == key) return &p;
  return nullptr;
}

std::vector<std::string> ProviderService::getProviderSelectedModels(std::string_view key) const {
  // Returns a copy; an unknown key gives an empty list.
  auto it = models_.find(std::string(key));
  return it == models_.end() ? std::vector<std::string>{} : it->second;
}

bool ProviderService::isModelSelectedByProvider(std::string_view key, std::string_view model) const {
  auto models = getProviderSelectedModels(key);
  return std::find(models.begin(), models.end(), model) != models.end();
}

std::optional<ProviderRecord> ProviderService::loadProviderWithModels(const std::string& key) {
  ready();
  auto r = readProvider(key);
  if (!r) return std::nullopt;
  r->selectedModels = getModels(key);
  r->showDelete = true;
  return r;
}

std::optional<ProviderRecord> ProviderService::snapshotOrLoad(const std::string& key) {
  // The snapshot wins; the store is read only for keys missing from it, and loading does not add
  // them to the snapshot.
  if (const auto* p = getProvider(key)) return *p;
  return loadProviderWithModels(key);
}

// ---- Writes ----

void ProviderService::applySnapshot(const ProviderRecord& snapshot) {
  // An empty list removes the key, so models_ has no entry for a provider without models.
  if (snapshot.selectedModels.empty()) models_.erase(snapshot.key);
  else models_[snapshot.key] = snapshot.selectedModels;
  auto it = std::find_if(list_.begin(), list_.end(), [&](const ProviderRecord& p) { return p.key == snapshot.key; });
  // A provider not yet in list_ is appended at the end, outside display order, until the next
  // refresh sorts it.
  if (it == list_.end()) list_.push_back(snapshot);
  else *it = snapshot;
  changed();
}

std::string ProviderService::addProvider(const NewProviderInput& in) {
  ready();
  ProviderRecord r;
  bool ollama = in.providerType == "ollama";
  r.key = buildCustomProviderKey(in.name);
  r.origin = "custom";
  r.providerType = in.providerType;
  r.displayName = in.name;
  // Local-model providers get the placeholder key whatever was entered.
  r.apiKey = ollama ? "ollama" : in.apiKey;
  r.baseUrl = in.baseUrl;
  // Without an explicit default, the entered base URL also becomes the default, so clearing
  // baseUrl later still leaves an address.
  r.defaultBaseUrl = in.defaultBaseUrl ? *in.defaultBaseUrl : in.baseUrl;
  r.showApiKey = !ollama;
  r.showBaseUrl = true;
  r.showDelete = true;
  r.isActive = true;
  r.selectedModels = in.models;
  if (!isPlaceholderKey(r.apiKey)) log::addSecret(r.apiKey);
  store_.transaction([&] {
    putProvider(r);
    setModels(r.key, r.selectedModels);
  });
  // A new active provider with models becomes current when no model is selected.
  adoptFirstModel(r);
  applySnapshot(r);
  return r.key;
}

void ProviderService::importProvider(const ProviderRecord& record) {
  ready();
  // Checks the store, not the snapshot, and leaves the snapshot alone; only a later refresh shows
  // the import.
  if (readProvider(record.key)) throw std::runtime_error("Provider " + record.key + " already exists");
  if (!isPlaceholderKey(record.apiKey)) log::addSecret(record.apiKey);
  store_.transaction([&] {
    putProvider(record);
    setModels(record.key, record.selectedModels);
  });
}

void ProviderService::updateProvider(const std::string& key, const Json& changes) {
  ready();
  auto current = snapshotOrLoad(key);
  if (!current) {
    logger.warn("更新失败，供应商 \"" + key + "\" 不存在");
    return;
  }
  bool wasActive = current->isActive;
  // Starts from the stored form so the merge sees the current values; selectedModels are handled
  // apart.
  Json merged = toJson(*current, false);
  bool modelsChanged = false;
  std::vector<std::string> models = current->selectedModels;
  if (changes.is_object()) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.key() == "key") continue;  // the key names the record; it never changes
      if (it.key() == "selectedModels") {
        if (it->is_array()) {
          models.clear();
          for (const auto& m : *it)
            if (m.is_string()) models.push_back(m.get<std::string>());
          modelsChanged = true;
        }
        continue;
      }
      auto field = merged.find(it.key());
      bool optionalText = it.key() == "baseUrl" || it.key() == "defaultBaseUrl";
      // A value whose JSON type differs from the current non-null one is dropped: {"isActive":
      // "yes"} leaves isActive unchanged.
      if (field != merged.end() && !field->is_null() && !it->is_null() && field->type() != it->type()) continue;
      // null is accepted only for the two optional URLs; for any other existing field it is
      // ignored.
      if (field != merged.end() && it->is_null() && !optionalText) continue;
      // The optional URLs accept only text or null.
      if (optionalText && !it->is_null() && !it->is_string()) continue;
      // Unknown field names are copied into merged too, but providerFromJson reads only its known
      // fields.
      merged[it.key()] = *it;
    }
  }
  ProviderRecord next = providerFromJson(merged);
  // Fields given with the wrong type keep their old value; null clears the optional ones.
  if (merged.contains("baseUrl") && merged["baseUrl"].is_null()) next.baseUrl.reset();
  if (merged.contains("defaultBaseUrl") && merged["defaultBaseUrl"].is_null()) next.defaultBaseUrl.reset();
  next.key = key;
  next.selectedModels = models;
  next.showDelete = true;
  if (!isPlaceholderKey(next.apiKey)) log::addSecret(next.apiKey);
  putProvider(next);
  if (modelsChanged) {
    setModels(key, models);
    // The selection is reconciled before adopting, so a current model that vanished is replaced by
    // the first remaining one.
    reconcileCurrentModel(key, models);
    adoptFirstModel(next);
  }
  // Only a change from inactive to active counts, so sending isActive true to an active provider
  // leaves the selection alone.
  if (changes.is_object() && changes.contains("isActive") && changes["isActive"] == true && !wasActive && next.isActive)
    selectAfterActivation(next);
  applySnapshot(next);
}

bool ProviderService::removeProvider(const std::string& key) {
  ready();
  const ProviderRecord* p = getProvider(key);
  if (!p) return false;
  if (!p->showDelete) {
    logger.warn("Attempted to delete a provider (\"" + key + "\") that is not allowed to be deleted.");
    return false;
  }
  // Store first, then snapshot; the current selection is left as is even if it names this
  // provider.
  deleteProviderRows(key);
  models_.erase(key);
  list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const ProviderRecord& r) { return r.key == key; }),
              list_.end());
  changed();
  return true;
}

void ProviderService::setProviderActive(const std::string& key, bool active) {
  // Deactivation goes through the same path and leaves the selection unchanged.
  updateProvider(key, Json{{"isActive", active}});
}

void ProviderService::addModelToProvider(const std::string& key, const std::string& model) {
  ready();
  auto snap = snapshotOrLoad(key);
  if (!snap) return;
  if (std::find(snap->selectedModels.begin(), snap->selectedModels.end(), model) != snap->selectedModels.end()) return;
  addModel(key, model);
  // Read back from the store, so the list is in createdAt order with the new model last.
  snap->selectedModels = getModels(key);
  reconcileCurrentModel(key, snap->selectedModels);
  adoptFirstModel(*snap);
  applySnapshot(*snap);
}

void ProviderService::removeModelFromProvider(const std::string& key, const std::string& model) {
  ready();
  auto snap = snapshotOrLoad(key);
  if (!snap) return;
  // An unknown model is a silent no-op, as is an unknown provider.
  if (std::find(snap->selectedModels.begin(), snap->selectedModels.end(), model) == snap->selectedModels.end()) return;
  removeModel(key, model);
  snap->selectedModels = getModels(key);
  reconcileCurrentModel(key, snap->selectedModels);
  applySnapshot(*snap);
}

void ProviderService::reconcileCurrentModel(const std::string& key, const std::vector<std::string>& models) {
  // Acts only when the edited provider is the current one.
  if (selection_.currentProvider() != key) return;
  std::string current = selection_.currentModel();
  if (current.empty()) {
    if (!models.empty()) selection_.setCurrentModelAndProvider(models.front(), key);
    return;
  }
  // A current model that is gone is replaced by the first remaining model, or cleared when none
  // remain; e.g. current "b" with models ["a", "c"] becomes "a".
  if (std::find(models.begin(), models.end(), current) == models.end()) {
    if (!models.empty()) selection_.setCurrentModelAndProvider(models.front(), key);
    else selection_.setCurrentModelOnly("");
  }
}

// Fills an empty current provider with the activated one, then may pick its first model.
void ProviderService::selectAfterActivation(const ProviderRecord& p) {
  if (!p.isActive) return;
  if (selection_.currentProvider().empty()) selection_.setCurrentProviderOnly(p.key);
  adoptFirstModel(p);
}

void ProviderService::adoptFirstModel(const ProviderRecord& p) {
  // With no model chosen, a send could only fail: the first model an active provider gains
  // becomes the current one, whichever provider was current before.
  if (!p.isActive || p.selectedModels.empty() || !selection_.currentModel().empty()) return;
  selection_.setCurrentModelAndProvider(p.selectedModels.front(), p.key);
}

}  // namespace zv::providers
