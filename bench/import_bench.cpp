// Importing a ChatGPT data export of 1,000 conversations of 50 messages (50,000 messages of
// 300 characters, about 25 MB of JSON): reading it into records against parsing the same
// text into a tree with the JSON library alone (the floor of time: no reader can do without
// that parse; the reader streams conversation by conversation, so its memory stays below
// the tree's: run each with `/usr/bin/time -f %M --benchmark_filter=...`), and
// the whole import (stage, preview, one-transaction write) into a fresh data directory
// against writing the same rows with bare putMany calls (the floor of the write).
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/import_formats.hpp"
#include "app/import_service.hpp"
#include "bench_storage.hpp"
#include "providers/provider_service.hpp"
#include "storage/schema.hpp"
#include "storage/text.hpp"
#include "util/secret_store.hpp"
#include "util/worker_pool.hpp"

namespace {

using namespace zv;

constexpr int kConversations = 1000;
constexpr int kMessages = 50;

// Written as text (not built as a tree first), so the peak memory of a run is the reader's.
const std::string& exportText() {
  static const std::string text = [] {
    std::string body(300, 'x');
    std::string out = "[";
    for (int c = 0; c < kConversations; ++c) {
      if (c) out += ',';
      out += "{\"title\":\"Conversation " + std::to_string(c) + "\",\"create_time\":" + std::to_string(1700000000 + c * 100) +
             ",\"conversation_id\":\"conv-" + std::to_string(c) + "\",\"current_node\":\"n" + std::to_string(kMessages - 1) +
             "\",\"mapping\":{";
      for (int m = 0; m < kMessages; ++m) {
        if (m) out += ',';
        std::string id = "n" + std::to_string(m);
        out += "\"" + id + "\":{\"id\":\"" + id + "\",\"parent\":" + (m ? "\"n" + std::to_string(m - 1) + "\"" : std::string("null")) +
               ",\"children\":[" + (m + 1 < kMessages ? "\"n" + std::to_string(m + 1) + "\"" : std::string()) +
               "],\"message\":{\"author\":{\"role\":\"" + (m % 2 ? "assistant" : "user") + "\"},\"create_time\":" +
               std::to_string(1700000000 + c * 100 + m) + ".5,\"content\":{\"content_type\":\"text\",\"parts\":[\"" + body +
               "\"]},\"metadata\":{}}}";
      }
      out += "}}";
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_ParseJsonFloor(benchmark::State& state) {
  const std::string& text = exportText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadExport(benchmark::State& state) {
  const std::string& text = exportText();
  for (auto _ : state) {
    app::ParsedImport parsed = app::parseImportText(text);
    if (!parsed.set || parsed.set->chats.size() != kConversations) state.SkipWithError("export not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadExport)->Unit(benchmark::kMillisecond)->Iterations(3);

struct NoLegacy : providers::LegacyKv {
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  void remove(const std::string&) override {}
};
struct Selection : providers::SelectionSettings {
  std::string get(std::string_view) const override { return {}; }
  void set(std::string_view, const std::string&) override {}
};

void BM_ImportWhole(benchmark::State& state) {
  std::string file = (std::filesystem::temp_directory_path() / ("zv-bench-import-" + std::to_string(std::random_device{}()) + ".json")).string();
  std::ofstream(file) << exportText();
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::BenchStorage world("zv-bench-import");
      SecretStore secrets(world.dir.string(), false);
      NoLegacy legacy;
      Selection selection;
      providers::ProviderService providerService(world.storage->store, legacy, selection, &secrets);
      providerService.init();
      WorkerPool workers(world.loop, 1);
      app::ImportService imports(app::ImportDeps{world.loop, *world.storage, providerService, workers, world.dir.string()});
      state.ResumeTiming();

      Json staged = imports.stageFile(file);
      std::optional<Json> shown;
      imports.preview(staged["importId"].get<std::string>(), [&](Json r) { shown = std::move(r); });
      world.loop.runUntil([&] { return shown.has_value(); }, std::chrono::minutes(5));
      Json applied = imports.apply(staged["importId"].get<std::string>());
      if (applied.value("messages", 0) != kConversations * kMessages) state.SkipWithError("import incomplete");

      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_ImportWhole)->Unit(benchmark::kMillisecond)->Iterations(2);

// The write alone, as bare rows: the same chats and messages put with one putMany per chat.
void BM_WriteFloor(benchmark::State& state) {
  std::string body(300, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::BenchStorage world("zv-bench-import-floor");
      state.ResumeTiming();
      world.storage->store.transaction([&] {
        for (int c = 0; c < kConversations; ++c) {
          std::string chatId = storage::newUuid();
          world.storage->store.table(storage::tables::chats)
              .put(Json{{"id", chatId}, {"short", "c"}, {"time", 1}, {"updated", 1}, {"lastMsgPreview", ""}, {"messageCount", kMessages}});
          std::vector<Json> rows;
          for (int m = 0; m < kMessages; ++m)
            rows.push_back(Json{{"id", storage::newUuid()}, {"chatId", chatId}, {"content", body}, {"short", body.substr(0, 50)},
                                {"role", m % 2 ? "assistant" : "user"}, {"status", "completed"}, {"timestamp", 1000 + m}});
          world.storage->store.table(storage::tables::messages).putMany(std::move(rows));
        }
      });
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
