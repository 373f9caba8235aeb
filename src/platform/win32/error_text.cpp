// Windows backend. Implementation here must contain only Win32 code.
#include "platform/error_text.h"

#include "win32/native.h"

namespace helper::platform {
namespace {

// Turns a system error code into UTF-8 text. SystemMessage and SystemErrorText both go through
// FormatSystemMessage, which hands back either the trimmed message or FormatMessageW's own error,
// and both switch to NoMessageText on that error.
constexpr DWORD kMessageFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;  // 0x1200
constexpr DWORD kMessageBufferUnits = 2048;

struct SystemMessageResult {
  std::string text;
  DWORD format_error = 0;  // FormatMessageW's own error when it had no message
};

SystemMessageResult FormatSystemMessage(std::uint32_t code) {
  wchar_t buffer[kMessageBufferUnits];
  // Inserts stay as they stand ("%1") because no arguments are passed. A message too long for the
  // buffer makes the call fail, so it ends in the fallback text and is never cut short.
  const DWORD length = ::FormatMessageW(kMessageFlags, nullptr, code, /*dwLanguageId=*/0, buffer,
                                        kMessageBufferUnits, nullptr);
  if (length == 0) return SystemMessageResult{{}, ::GetLastError()};
  std::wstring_view message(buffer, length);
  // The system's messages end in ".\r\n" and sometimes a space before it.
  while (!message.empty()) {
    const wchar_t last = message.back();
    if (last != L' ' && last != L'\t' && last != L'\n' && last != L'\f' && last != L'\r') break;
    message.remove_suffix(1);
  }
  return SystemMessageResult{win32::ToUtf8(message), 0};
}

std::string NoMessageText(std::uint32_t code, DWORD format_error) {
  return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
         std::to_string(format_error) + ")";
}

}  // namespace

std::string SystemMessage(std::uint32_t code) {
  SystemMessageResult message = FormatSystemMessage(code);
  if (message.format_error != 0) return NoMessageText(code, message.format_error);
  return message.text;
}

std::string SystemErrorText(std::uint32_t code) {
  SystemMessageResult message = FormatSystemMessage(code);
  if (message.format_error != 0) return NoMessageText(code, message.format_error);
  // Code 5 ends in " (os error 5)"; the fallback above already names the code, so it gets no
  // suffix.
  return message.text + " (os error " + std::to_string(code) + ")";
}

OsError LastOsError() { return OsError{::GetLastError()}; }

}  // namespace helper::platform
