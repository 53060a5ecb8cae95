// SPDX-License-Identifier: BSD-2-Clause
// base/error.h — error values: a text plus, when the system gave it, the errno behind it.
#pragma once
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ferrygate {

struct Error {
  std::string text;
  int errnum = 0;  // 0 unless the error came from (or wraps) a system call

  // True when the error is, or wraps, "no such file or directory".
  bool isNotFound() const { return errnum == ENOENT; }
};

// An error from errno, named by operation and object the way system tools do:
// "open /etc/x: no such file or directory".
Error systemError(const std::string& op, const std::string& object, int errnum);

// The outcome of an operation without a value: the error, or none. Dropping one unread does not compile
// quietly.
struct [[nodiscard]] MaybeError : std::optional<Error> {
  using std::optional<Error>::optional;
  MaybeError(std::optional<Error> error) : std::optional<Error>(std::move(error)) {}
};

// An operation's outcome: the value or the error that prevented it. An operation whose callers tell its
// failures apart returns an error type of its own, derived from Error, which carries the kind.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(E error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }
  // The error, or none when the operation succeeded (the form CheckError takes).
  MaybeError err() const { return ok() ? MaybeError() : MaybeError(error()); }

 private:
  std::variant<T, E> state_;
};

}  // namespace ferrygate
