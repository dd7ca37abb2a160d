#pragma once
// Shared helpers for the storage tests: a temporary data directory and an open store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "storage/object_store.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "util/loop.hpp"

namespace zv::storage::test {

inline std::filesystem::path makeTempDir(const std::string& prefix = "zv-storage-") {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

struct TempDir {
  std::filesystem::path path = makeTempDir();
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A fresh (or given) database opened as the object store.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { openStore(); }

  void openStore() {
    store.reset();
    db.reset();
    db = std::make_unique<sql::Database>((dir.path / "zentrova.db").string());
    store = std::make_unique<ObjectStore>(loop, *db, zentrovaSchema());
    ASSERT_TRUE(store->open()) << store->openError()->message;
  }

  Table chats() { return store->table("zv_chats"); }
  Table messages() { return store->table("zv_messages"); }

  TempDir dir;
  Loop loop;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<ObjectStore> store;
};

}  // namespace zv::storage::test
