// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/error_text.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace helper::platform {

std::string SystemMessage(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r returns a pointer to the message, which may or may not
  // be `buffer`.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && std::strchr(" \t\n\f\r", message.back()) != nullptr) {
    message.pop_back();
  }
  return message;
}

std::string SystemErrorText(std::uint32_t code) {
  return SystemMessage(code) + " (os error " + std::to_string(code) + ")";
}

OsError LastOsError() { return OsError{static_cast<std::uint32_t>(errno)}; }

}  // namespace helper::platform
