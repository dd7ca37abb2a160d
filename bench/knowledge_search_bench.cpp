// The knowledge-folder search against `grep -riE` over the same folder in the same run
// (100 text files of 100 KB; target: at most 2 times grep's time), and pathological
// expressions, which must end within the time budget plus 10%.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tools/knowledge_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name) {
    std::random_device rd;
    path = fs::temp_directory_path() / (name + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// 100 files of about 100 KB of prose-like lines; a few lines per file say "todo" or "FixMe".
const Folder& textFolder() {
  static Folder folder = [] {
    Folder f("zv-bench-kb");
    std::mt19937 rng(7);
    static const char* words[] = {"model", "answer", "question", "数据", "代码", "python", "error", "network",
                                  "today", "summary", "function", "请问", "部署", "server", "config", "release"};
    for (int i = 0; i < 100; ++i) {
      std::ofstream out(f.path / ("file" + std::to_string(i) + ".md"));
      std::size_t written = 0;
      int line = 0;
      while (written < 100 * 1024) {
        std::string s;
        for (int w = 0; w < 12; ++w) s += std::string(words[rng() % 16]) + " ";
        if (++line % 400 == 0) s += (line % 800 ? "TODO check this" : "fixme later");
        s += '\n';
        written += s.size();
        out << s;
      }
    }
    return f;
  }();
  return folder;
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// grep's whole output is read through a pipe: with its output on /dev/null grep stops at
// the first match.
std::size_t runGrep(const std::string& pattern, const fs::path& dir) {
  std::string command = "LC_ALL=C.UTF-8 grep -riE '" + pattern + "' '" + dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  std::size_t lines = 0;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  ::pclose(pipe);
  return lines;
}

// Each iteration runs both, one after the other, so the machine's load weighs on both alike.
void BM_SearchAgainstGrep(benchmark::State& state) {
  const auto& folder = textFolder();
  const std::string dir = folder.path.string();
  const std::string pattern = "todo|fixme";
  double ours = 0;
  double theirs = 0;
  std::size_t grepLines = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string answer = zv::tools::findString(dir, dir, pattern, "kb");
    double oursMs = msSince(start);
    if (answer.find("个匹配）") == std::string::npos) state.SkipWithError("the search found nothing");
    start = Clock::now();
    grepLines = runGrep(pattern, folder.path);
    theirs += msSince(start);
    ours += oursMs;
    state.SetIterationTime(oursMs / 1000);
  }
  state.counters["oursMs"] = ours / state.iterations();
  state.counters["grepMs"] = theirs / state.iterations();
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;  // target: at most 2
  state.counters["grepLines"] = static_cast<double>(grepLines);
}
BENCHMARK(BM_SearchAgainstGrep)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// One long line that makes a backtracking matcher explode: the match limit ends it as a time-out.
void BM_PathologicalLongLine(benchmark::State& state) {
  Folder folder("zv-bench-kb-bad");
  std::ofstream(folder.path / "a.txt") << std::string(200000, 'a') << "!\n";
  const std::string dir = folder.path.string();
  zv::tools::SearchLimits limits;
  limits.budget = std::chrono::milliseconds(1000);
  double worst = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string answer = zv::tools::findString(dir, dir, "(a+)+$", "kb", limits);
    double ms = msSince(start);
    worst = std::max(worst, ms);
    if (answer.find("搜索超时") == std::string::npos) state.SkipWithError("expected the time-out answer");
    state.SetIterationTime(ms / 1000);
  }
  state.counters["worstMs"] = worst;
  state.counters["ofBudget"] = worst / 1000;  // target: at most 1.1
}
BENCHMARK(BM_PathologicalLongLine)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Many lines, each slow but under the match limit: the budget, tested between lines, ends it.
void BM_PathologicalManyLines(benchmark::State& state) {
  Folder folder("zv-bench-kb-slow");
  {
    std::ofstream out(folder.path / "a.txt");
    for (int i = 0; i < 20000; ++i) out << std::string(18, 'a') << "!\n";
  }
  const std::string dir = folder.path.string();
  zv::tools::SearchLimits limits;
  limits.budget = std::chrono::milliseconds(1000);
  double worst = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string answer = zv::tools::findString(dir, dir, "(a|aa)+$", "kb", limits);
    double ms = msSince(start);
    worst = std::max(worst, ms);
    if (answer.find("搜索超时") == std::string::npos) state.SkipWithError("expected the time-out answer");
    state.SetIterationTime(ms / 1000);
  }
  state.counters["worstMs"] = worst;
  state.counters["ofBudget"] = worst / 1000;  // target: at most 1.1
}
BENCHMARK(BM_PathologicalManyLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
