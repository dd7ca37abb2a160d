/*
 * Sets up each provider test with a per-test directory, a secret store inside it, a log sink that
 * records every message, and an object store on a database file there. The service is not created
 * until a test calls start(). openStore() releases service, store and database in that order
 * before reopening, so restart() reuses the same file. Settings and legacy entries live in the
 * fixture rather than the database, so they carry over a restart. The destructor removes the sink
 * first, releases the service before the store and the store before the database, and only then
 * deletes the directory.
 */
#pragma once
// A provider service over a fresh object store in a temporary directory, with
// in-memory settings and key-value entries, and the log lines it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "providers/provider_registry.hpp"
#include "providers/provider_service.hpp"
#include "storage/object_store.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/secret_store.hpp"

namespace zv::providers::test {

using zv::Json;



// A map with a transparent comparator lets get() look up a string_view without building a string;
// a missing key reads as an empty string, which the service tests use to mean no selection.
struct MemorySettings : SelectionSettings {
  std::map<std::string, std::string, std::less<>> values;
  std::string get(std::string_view key) const override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  void set(std::string_view key, const std::string& value) override { values[std::string(key)] = value; }
};

// get() returns nullopt for a missing key and remove() of a missing key does nothing, so a test
// can check that the service consumed an entry by counting it afterwards.
struct MemoryLegacyKv : LegacyKv {
  std::map<std::string, std::string> values;
  std::optional<std::string> get(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::string& key) override { values.erase(key); }
};

class ProviderFixture : public ::testing::Test {
 protected:
  ProviderFixture() {
    std::random_device rd;
    // Two random numbers in the directory name keep separate runs, or leftovers of earlier ones,
    // from sharing a database file.
    dir = std::filesystem::temp_directory_path() / ("zv-providers-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    secrets = std::make_unique<zv::SecretStore>(dir.string(), false);
    // The sink keeps only each record's message text, so tests match against the text as the
    // logger produced it.
    logSink = zv::log::addSink([this](const zv::log::Record& r) { logLines.push_back(r.message); });
    openStore();
  }
  ~ProviderFixture() override {
    // Removing the sink first stops records reaching a lambda whose captured this is being
    // destroyed.
    zv::log::removeSink(logSink);
    service.reset();
    store.reset();
    db.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }

  void openStore() {
    // The service is built over the store and the store over the database, so each is released
    // before what it was built on and before the new ones are made.
    service.reset();
    store.reset();
    db.reset();
    db = std::make_unique<zv::sql::Database>((dir / "zentrova.db").string());
    store = std::make_unique<zv::storage::ObjectStore>(loop, *db, zv::storage::zentrovaSchema());
    // ASSERT_TRUE in a void helper only returns from this function; a failed open is recorded but
    // the caller carries on.
    ASSERT_TRUE(store->open());
  }

  ProviderService& start() {
    service = std::make_unique<ProviderService>(*store, kv, settings, secrets.get());
    // A failed init is reported with its error text, but the service is still returned so the test
    // continues against it.
    EXPECT_TRUE(service->init()) << service->initError().value_or("");
    return *service;
  }

  // A restart: new store connection and a new service over the same file.
  ProviderService& restart() {
    openStore();
    return start();
  }

  zv::storage::Table providers() { return store->table("zv_providers"); }
  zv::storage::Table models() { return store->table("zv_providerModels"); }

  std::vector<std::string> keys(const std::vector<ProviderRecord>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.key);
    return out;
  }

  std::filesystem::path dir;
  zv::Loop loop;
  std::unique_ptr<zv::SecretStore> secrets;
  std::unique_ptr<zv::sql::Database> db;
  std::unique_ptr<zv::storage::ObjectStore> store;
  MemorySettings settings;
  MemoryLegacyKv kv;
  std::unique_ptr<ProviderService> service;
  zv::log::SinkId logSink = 0;
  std::vector<std::string> logLines;
};

// Builds an add request with a fixed base URL and a non-empty default key, so every added provider
// has a key unless the test passes another.
inline NewProviderInput input(std::string name, std::vector<std::string> models = {}, std::string key = "sk-secret-123456") {
  NewProviderInput in;
  in.name = std::move(name);
  in.baseUrl = "https://api.example.com/v1";
  in.apiKey = std::move(key);
  in.models = std::move(models);
  return in;
}


}  // namespace zv::providers::test
