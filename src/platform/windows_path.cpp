#include "platform/windows_path.h"

#include <array>
#include <cstddef>

namespace helper::platform {
namespace {

constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kVolumePrefix = "Volume{";
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the volume GUID between the braces.
constexpr std::size_t kVolumeGuidLength = 36;
constexpr std::array<std::size_t, 4> kVolumeGuidDashes = {8, 13, 18, 23};

// The device names that take a digit, and the superscript digits that Win32
// also accepts after them (U+00B9, U+00B2, U+00B3 in UTF-8).
constexpr std::array<std::string_view, 2> kNumberedDevices = {"com", "lpt"};
constexpr std::array<std::string_view, 3> kSuperscriptDigits = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
constexpr std::array<std::string_view, 7> kPlainDevices = {"con",    "prn",     "aux",   "nul",
                                                           "conin$", "conout$", "clock$"};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualsIgnoringCase(text.substr(0, lower.size()), lower);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "X:\" at the start of `path`.
bool StartsWithDriveRoot(std::string_view path) {
  return path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && path[2] == '\\';
}

// "Volume{GUID}\" at the start of `path`; its length, or 0.
std::size_t VolumeRootLength(std::string_view path) {
  if (!StartsWithIgnoringCase(path, "volume{")) return 0;
  const std::size_t guid_start = kVolumePrefix.size();
  const std::size_t close = guid_start + kVolumeGuidLength;
  if (path.size() < close + 2 || path[close] != '}' || path[close + 1] != '\\') return 0;
  for (std::size_t i = 0; i < kVolumeGuidLength; ++i) {
    const char c = path[guid_start + i];
    bool dash = false;
    for (std::size_t at : kVolumeGuidDashes) dash = dash || at == i;
    if (dash ? c != '-' : !IsHexDigit(c)) return 0;
  }
  return close + 2;
}

// `names`, the part of a path after its root, is one or more components
// separated by single backslashes, none of them empty, "." or "..", and no
// forward slash or colon anywhere: a colon names an alternate data stream
// ("prog.exe:stream", "prog.exe::$DATA"), which is not the file whose
// folder is judged. With `refuse_devices`, no component is a device name
// either.
bool AreOrdinaryNames(std::string_view names, bool refuse_devices) {
  if (names.empty() || names.find_first_of("/:") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = names.find('\\', start);
    const std::string_view name =
        names.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (refuse_devices && IsWindowsDeviceName(name)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool IsWindowsDeviceName(std::string_view name) {
  // What Win32 compares: the name before any extension or colon, without
  // the spaces and dots that it drops from the end.
  std::string_view base = name.substr(0, name.find_first_of(".:"));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  for (std::string_view device : kPlainDevices) {
    if (EqualsIgnoringCase(base, device)) return true;
  }
  for (std::string_view device : kNumberedDevices) {
    if (!StartsWithIgnoringCase(base, device)) continue;
    const std::string_view digit = base.substr(device.size());
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    for (std::string_view superscript : kSuperscriptDigits) {
      if (digit == superscript) return true;
    }
  }
  return false;
}

bool IsAllowedWindowsProgramPath(std::string_view full_path) {
  if (StartsWithDriveRoot(full_path)) {
    return AreOrdinaryNames(full_path.substr(3), /*refuse_devices=*/true);
  }
  if (!full_path.starts_with(kLongPrefix)) return false;  // UNC, \\.\, \??\, relative
  const std::string_view rest = full_path.substr(kLongPrefix.size());
  if (StartsWithDriveRoot(rest)) return AreOrdinaryNames(rest.substr(3), /*refuse_devices=*/false);
  if (const std::size_t root = VolumeRootLength(rest); root != 0) {
    return AreOrdinaryNames(rest.substr(root), /*refuse_devices=*/false);
  }
  return false;
}

}  // namespace helper::platform
