// Windows backend. Implementation here must contain only Win32 code.
// UTF-8 inside the service, UTF-16 only at the Windows API.
#include <climits>

#include "win32/native.h"

namespace helper::platform::win32 {

Result<std::wstring> ToWide(std::string_view text) {
  // An embedded NUL would cut the name short for an API that reads up to the terminator, so such
  // text is refused before any conversion.
  if (text.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  // Answered here because MultiByteToWideChar fails on a length of 0, which would turn valid empty
  // text into an error.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return OsError{ERROR_FILENAME_EXCED_RANGE};
  const int length = static_cast<int>(text.size());
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return OsError{::GetLastError()};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                            needed) != needed) {
    return OsError{::GetLastError()};
  }
  return wide;
}

// With flags of 0 an unpaired surrogate becomes U+FFFD instead of a failure, where ToWide refuses
// malformed input. Failure gives an empty string, so a caller cannot tell it from empty input.
std::string ToUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int length = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace helper::platform::win32
