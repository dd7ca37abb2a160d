/*
 * Drives the logger through a capturing sink and checks what each record's message becomes: an
 * optional bracketed tag, arguments joined by spaces, and control or line-separator characters
 * escaped so a value cannot start a record of its own. Registered secrets are masked before any
 * sink sees them, and the file sink rotates its file at a byte limit.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zv::log {
namespace {

// Holds a sink for its lifetime and removes it on destruction, so one test's records stay out of
// another's vector.
struct Captured {
  std::vector<Record> records;
  SinkId id;
  Captured() : id(addSink([this](const Record& r) { records.push_back(r); })) {}
  ~Captured() { removeSink(id); }
};

TEST(LogTest, TagsAndJoinsArguments) {
  Captured cap;
  // Numbers and booleans appear as text and Json compactly; a Logger without a tag adds no
  // brackets.
  Logger("ProviderService").info("loaded", 3, "providers", true, Json{{"a", 1}});
  Logger().warn("plain");
  Logger("X").error("failed:", std::runtime_error("bad thing"));
  ASSERT_EQ(cap.records.size(), 3u);
  EXPECT_EQ(cap.records[0].message, R"([ProviderService] loaded 3 providers true {"a":1})");
  EXPECT_EQ(cap.records[0].level, Level::info);
  EXPECT_EQ(cap.records[1].message, "plain");
  // An exception adds its what() text and then a stack part after a newline, so only the start is
  // compared.
  EXPECT_TRUE(cap.records[2].message.starts_with("[X] failed: bad thing\n")) << cap.records[2].message;
}

TEST(LogTest, ValuesCannotStartARecordOfTheirOwn) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, 中文 and tabs\tstay", "plain text, 中文 and tabs\tstay"},
      {"answer\n2026-12-15 10:00:00.000 ERROR forged", "answer\\n2026-12-15 10:00:00.000 ERROR forged"},
      {"cr\rlf", "cr\\rlf"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"dash \xe2\x80\x94 kept", "dash \xe2\x80\x94 kept"},
      // An indented stack line is no record of its own and stays a line.
      {"x\n    at y", "x\n    at y"},
  };
  Captured cap;
  for (const auto& c : cases) {
    Logger().info(c.in);
    // Both entry points must escape alike, so each case is expected twice in a row.
    log::write(Level::warn, c.in);  // the page's log.write lands here
  }
  ASSERT_EQ(cap.records.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cap.records[2 * i].message, cases[i].out) << cases[i].in;
    EXPECT_EQ(cap.records[2 * i + 1].message, cases[i].out) << cases[i].in;
  }
  cap.records.clear();
  Logger("T").error("title:", std::string("a\nb"), std::runtime_error("bad\nthing"));
  ASSERT_EQ(cap.records.size(), 1u);
  // Strings and exception texts are escaped alike; only the newline the logger itself puts before
  // the indented stack stays raw.
  EXPECT_TRUE(cap.records[0].message.starts_with("[T] title: a\\nb bad\\nthing\n    at ")) << cap.records[0].message;
}

TEST(LogTest, RegisteredSecretsNeverReachASink) {
  Captured cap;
  addSecret("sk-verysecret-1234");
  Logger("T").info("key is sk-verysecret-1234 and again sk-verysecret-1234");
  removeSecret("sk-verysecret-1234");
  // Every occurrence is masked, and removing the secret afterwards does not change the record
  // already delivered.
  EXPECT_EQ(cap.records.at(0).message, "[T] key is *** and again ***");
}

TEST(LogTest, FileSinkRotatesAtTheLimit) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zv-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "zentrova.log").string();
  // Ten 40-byte records exceed 200 bytes, so the file rotates to path.1; the current file stays
  // within the limit and holds the newest record, the one made of j.
  Sink sink = fileSink(path, 200);
  for (int i = 0; i < 10; ++i) sink(Record{Level::info, std::string(40, 'a' + i), 0});
  EXPECT_LE(fs::file_size(path), 200u);
  EXPECT_TRUE(fs::exists(path + ".1"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(std::string(40, 'j')), std::string::npos);  // newest record kept
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::log
