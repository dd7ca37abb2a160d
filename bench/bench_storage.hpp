#pragma once
// What the storage and engine benchmarks share: a throw-away data directory with the
// real storage services, a long conversation to work in, and a window watching it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/database_file.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "storage/storage_rpc.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace zv::bench {

struct BenchStorage {
  std::filesystem::path dir;
  Loop loop;
  storage::MemoryKv kv;
  Rpc rpc;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<storage::StorageServices> storage;
  std::size_t pushedBytes = 0;  // what the watching window received

  explicit BenchStorage(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    db = storage::openDatabaseFile(dir.string());
    storage = std::make_unique<storage::StorageServices>(loop, *db, storage::StoragePaths{dir.string(), dir.string()}, kv);
    storage->open();
    storage::registerStorageMethods(rpc, loop, *storage);
  }
  ~BenchStorage() {
    storage.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A chat of `count` completed messages of 300 characters, alternating user and
  // assistant ("msg-000000" on, timestamps from 1000). Yields the last message's id.
  std::string seedConversation(const std::string& chatId, int count) {
    storage->store.table("zv_chats").put(Json{{"id", chatId}, {"short", "bench"}, {"time", 1}, {"updated", 1},
                                             {"lastMsgPreview", ""}, {"messageCount", 0}});
    std::vector<Json> messages;
    std::string body(300, 'x');
    std::string lastId;
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "msg-%06d", i);
      messages.push_back(Json{{"id", id}, {"chatId", chatId}, {"content", body}, {"short", body.substr(0, 50)},
                              {"role", i % 2 ? "assistant" : "user"}, {"status", "completed"}, {"timestamp", 1000 + i}});
      lastId = id;
    }
    storage->store.table("zv_messages").putMany(std::move(messages));
    return lastId;
  }

  // One window watching the chat list and the chat's messages, as the chat screen does.
  void watch(const std::string& chatId) {
    ClientId client = rpc.connect([this](std::string frame) { pushedBytes += frame.size(); });
    rpc.handleMessage(client, R"({"jsonrpc":"2.0","id":1,"method":"chats.subscribe"})");
    rpc.handleMessage(client, dumpJson(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "messages.subscribe"},
                                            {"params", {{"chatId", chatId}}}}));
    loop.poll();
  }
};

}  // namespace zv::bench
