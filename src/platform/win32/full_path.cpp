// Windows backend. Implementation here must contain only Win32 code.
#include "win32/native.h"

#include "platform/error_text.h"

namespace helper::platform::win32 {

Result<std::wstring> FullPathName(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return LastOsError();
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // too small: `length` includes the terminating NUL
  }
}

}  // namespace helper::platform::win32
