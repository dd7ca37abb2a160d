#pragma once
// Splits a newline-delimited JSON stream into lines as chunks arrive. Blank lines
// are skipped; "\r\n" endings are accepted. Lines are views valid during the callback.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zv::providers {

class NdjsonParser {
 public:
  using OnLine = std::function<void(std::string_view)>;
  using OnOverflow = std::function<void()>;

  explicit NdjsonParser(OnLine onLine, std::size_t maxLineBytes = 16u << 20, OnOverflow onOverflow = {});

  void feed(std::string_view chunk);
  // End of stream: a last line without its newline is still delivered.
  void finish();
  std::size_t bufferedBytes() const { return line_.size(); }

 private:
  void emit(std::string_view line);

  OnLine onLine_;
  OnOverflow onOverflow_;
  std::size_t max_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace zv::providers
