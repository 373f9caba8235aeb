// The one place where an OS error code becomes text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace helper::platform {

// The system's message for `code`, trailing white space removed, then
// " (os error N)". POSIX: the C library's message ("Address already in use
// (os error 98)"). Windows: FormatMessageW (flags 0x1200, language 0, 2048
// UTF-16 units); where the system has no message, "OS Error N
// (FormatMessageW() returned error M)".
std::string SystemErrorText(std::uint32_t code);

inline std::string SystemErrorText(OsError error) { return SystemErrorText(error.code); }

// Only the system's message for `code`, trailing white space removed, without
// the " (os error N)" suffix (used where the code is shown separately). Where
// the system has no message, the same fallback text as SystemErrorText.
std::string SystemMessage(std::uint32_t code);

// The calling thread's last error (errno, GetLastError) as an OsError.
OsError LastOsError();

}  // namespace helper::platform
