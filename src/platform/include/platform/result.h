// Errors are values: an operation gives either its value or the error that
// stopped it. One shape for every outcome in the service: OS calls (an
// OsError, with the code taken on the line after the failing call), a
// launch, a body decode and a command line (each a text error of its own).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace helper::platform {

// An operating-system error code: errno on POSIX, a Win32 or Winsock error
// code on Windows. Its text comes from SystemErrorText (error_text.h).
struct OsError {
  std::uint32_t code = 0;
};

// Either a T or an E. Deliberately tiny: no exceptions, no monadic sugar.
template <typename T, typename E = OsError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that yields nothing but success or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : failed_(true), error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

// The error of an outcome that is told to a client as text: a refused
// command line, a failed launch, an undecodable body.
struct TextError {
  std::string text;
};

}  // namespace helper::platform
