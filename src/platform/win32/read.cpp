// Windows backend. Implementation here must contain only Win32 code.
// The one blocking read loop of the backend, for pipes and files alike.
#include <algorithm>

#include "win32/native.h"

namespace helper::platform::win32 {

Result<std::size_t> ReadBlocking(HANDLE handle, std::span<std::byte> buffer) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  if (!::ReadFile(handle, buffer.data(), wanted, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The end of a file, or every write end of a pipe closed.
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
      return std::size_t{0};
    }
    return OsError{error};
  }
  return static_cast<std::size_t>(got);
}

}  // namespace helper::platform::win32
