// base/error.h — error values: a text plus, when the system gave it, the errno behind it.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ferrygate {

struct Error {
  std::string text;
  int errnum = 0;  // 0 unless the error came from (or wraps) a system call

  // True when the error is, or wraps, "no such file or directory".
  bool isNotFound() const { return errnum == ENOENT_VALUE; }

  static constexpr int ENOENT_VALUE = 2;
};

// An error from errno, named by operation and object the way system tools do:
// "open /etc/x: no such file or directory".
Error systemError(const std::string& op, const std::string& object, int errnum);

// An operation's outcome: the value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }
  // The error, or none when the operation succeeded (the form CheckError takes).
  std::optional<Error> err() const { return ok() ? std::nullopt : std::optional<Error>(error()); }

 private:
  std::variant<T, Error> state_;
};

// Operations without a value return the error or none.
using MaybeError = std::optional<Error>;

}  // namespace ferrygate
