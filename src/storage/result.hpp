#pragma once
// Results of storage operations. Store calls throw StoreError; the repository above
// catches it and answers a Result<T> (a value or an Error), so its callers branch
// instead of catching.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zv::storage {

// Every failure of the object store. `constraint` marks a key clash of `add`.
struct StoreError : std::runtime_error {
  enum class Kind { generic, constraint, data, open };
  explicit StoreError(const std::string& message, Kind errorKind = Kind::generic)
      : std::runtime_error(message), kind(errorKind) {}
  Kind kind;
  bool isConstraint() const { return kind == Kind::constraint; }
};

struct Error {
  std::string message;
  StoreError::Kind kind = StoreError::Kind::generic;
};

// A value or an error. Result<void> is spelled Result<Done>.
struct Done {};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor): results read naturally
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

// Runs `fn` and turns a thrown exception into an Error.
template <class T, class F>
Result<T> capture(F&& fn) {
  try {
    return Result<T>(fn());
  } catch (const StoreError& e) {
    return Result<T>(Error{e.what(), e.kind});
  } catch (const std::exception& e) {
    return Result<T>(Error{e.what()});
  }
}

}  // namespace zv::storage
