// Errors are values: a platform call gives either its value or the OS error
// that stopped it, with the code taken on the line after the failing call.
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

// Either a T or an OsError. Deliberately tiny: no exceptions, no monadic sugar.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(OsError error) : state_(error) {}                // NOLINT: implicit on purpose

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  OsError error() const { return std::get<1>(state_); }

 private:
  std::variant<T, OsError> state_;
};

// Result of an operation that yields nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(OsError error) : failed_(true), error_(error) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  OsError error() const { return error_; }

 private:
  bool failed_ = false;
  OsError error_{};
};

}  // namespace helper::platform
