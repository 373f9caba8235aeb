/*
 * Feeds path strings to IsAllowedWindowsProgramPath and bare names to IsWindowsDeviceName, and
 * compares the verdicts with tables. An accepted path has a drive, long drive or volume GUID root
 * with a file below it; device, pipe, stream and network forms are refused. Device names count
 * only in plain drive paths, so C:\dir\NUL is refused while \\?\C:\dir\NUL is accepted. The last
 * test settles which names count, apart from any path.
 */
#include "platform/windows_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace helper::platform {
namespace {

struct PathCase {
  std::string_view full_path;
  bool allowed;
};

// Full paths as GetFullPathNameW gives them (it turns "/" into "\", resolves
// "." and "..", and maps a drive path ending in a device name to "\\.\NAME").
TEST(IsAllowedWindowsProgramPath, AllowsOnlyDriveLongAndVolumeForms) {
  // The rows fix the form of the text, not whether a file exists. After the root comes at least
  // one named component, split by backslashes; an empty, "." or ".." component is refused even
  // under \\?\, where Win32 would not resolve it. A colon past the root is refused because it
  // names a stream. A volume GUID needs its hyphens, both braces and hex digits in either case:
  // the one ending in 4a5g fails on its g.
  const PathCase cases[] = {
      // Drive paths.
      {R"(C:\Program Files\helper\prog.exe)", true},
      {R"(z:\tmp\prog.exe)", true},
      {R"(C:\dir\prog.exe:stream)", false},  // alternate data streams
      {R"(C:\dir\prog.exe::$DATA)", false},
      {R"(C:\dir\prog.exe:stream:$DATA)", false},
      {R"(C:\dir:stream\prog.exe)", false},
      {R"(C:\dir\nullify.exe)", true},
      {R"(C:\dir\console.exe)", true},
      {R"(C:\dir\com10.exe)", true},
      {R"(C:\dir\lpt.exe)", true},
      {R"(C:\)", false},  // the root itself, no file under it
      {R"(C:)", false},
      {R"(C:prog.exe)", false},  // drive-relative: not a full path
      {R"(1:\prog.exe)", false},
      {R"(C:\dir\)", false},
      {R"(C:\dir\\prog.exe)", false},
      {R"(C:\dir\..\prog.exe)", false},
      {R"(C:\dir\.\prog.exe)", false},
      {R"(C:\dir/prog.exe)", false},
      // Long form.
      {R"(\\?\C:\dir\prog.exe)", true},
      {R"(\\?\c:\dir\prog.exe)", true},
      {R"(\\?\C:\dir\nul.txt)", true},  // no device names under \\?\ ...
      {R"(\\?\C:\dir\NUL)", true},
      {R"(\\?\C:\dir\com1)", true},
      {R"(\\?\C:\dir\prog.exe.)", true},  // ... and no dots or spaces dropped
      {R"(\\?\C:\dir\prog.exe:stream)", false},
      {R"(\\?\C:\dir\prog.exe::$DATA)", false},
      {R"(\\?\C:)", false},  // the volume itself
      {R"(\\?\C:\)", false},
      {R"(\\?\C:\dir\..\prog.exe)", false},
      {R"(\\?\C:\dir\.\prog.exe)", false},
      {R"(\\?\C:\dir\\prog.exe)", false},
      {R"(\\?\C:\dir/prog.exe)", false},
      {R"(\\?\C:/dir/prog.exe)", false},
      // Volume paths.
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}\dir\prog.exe)", true},
      {R"(\\?\volume{6A8B3F2E-1C4D-4E5F-8A9B-0C1D2E3F4A5B}\prog.exe)", true},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}\nul)", true},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}\prog.exe::$DATA)", false},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b})", false},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b}\)", false},
      {R"(\\?\Volume{6a8b3f2e1c4d4e5f8a9b0c1d2e3f4a5b}\prog.exe)", false},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5g}\prog.exe)", false},
      {R"(\\?\Volume{6a8b3f2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b\prog.exe)", false},
      {R"(\\?\Volume{}\prog.exe)", false},
      // Pipes, devices and other hosts.
      {R"(\\.\pipe\x)", false},
      {R"(\\.\NUL)", false},
      {R"(\\.\nul)", false},
      {R"(\\.\COM1)", false},
      {R"(\\.\CONIN$)", false},
      {R"(\\.\C:\dir\prog.exe)", false},
      {R"(\\.\PhysicalDrive0)", false},
      {R"(\\server\share\prog.exe)", false},
      {R"(\\127.0.0.1\pipe\x)", false},
      {R"(\\localhost\C$\prog.exe)", false},
      {R"(\\?\UNC\server\share\prog.exe)", false},
      {R"(\\?\pipe\x)", false},
      {R"(\\?\GLOBALROOT\Device\NamedPipe\x)", false},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolume1\prog.exe)", false},
      {R"(\\?\PhysicalDrive0)", false},
      {R"(\\?\COM1)", false},
      {R"(\??\C:\dir\prog.exe)", false},
      {R"(\??\pipe\x)", false},
      {R"(\Device\NamedPipe\x)", false},
      {R"(\dir\prog.exe)", false},
      {R"(prog.exe)", false},
      {"", false},
  };
  for (const PathCase& c : cases) {
    // Not fatal, so one wrong row does not hide the rest.
    EXPECT_EQ(IsAllowedWindowsProgramPath(c.full_path), c.allowed) << c.full_path;
  }
}

// A drive path whose last or any other component Win32 may read as a device.
TEST(IsAllowedWindowsProgramPath, RefusesDeviceNamesInDrivePaths) {
  // An extension does not hide a device: "nul .txt" is still nul once the extension and the space
  // before it are dropped. Folders count too, as in C:\nul\prog.exe. The bytes C2 B9, C2 B2 and C2
  // B3 are superscript 1, 2 and 3 in UTF-8, which Windows takes as port digits.
  const std::string_view cases[] = {
      R"(C:\dir\NUL)",       R"(C:\dir\nul.txt)",     R"(C:\dir\Nul.tar.gz)",
      R"(C:\dir\nul .txt)",  R"(C:\dir\nul..)",       R"(C:\dir\nul  )",
      R"(C:\dir\con)",       R"(C:\dir\CON.exe)",     R"(C:\dir\prn)",
      R"(C:\dir\aux.bat)",   R"(C:\dir\conin$)",      R"(C:\dir\CONOUT$.txt)",
      R"(C:\dir\clock$)",    R"(C:\dir\COM1)",        R"(C:\dir\com9.exe)",
      R"(C:\dir\COM0)",      R"(C:\dir\lpt1)",        R"(C:\dir\LPT9.txt)",
      R"(C:\dir\COM1:)",     R"(C:\dir\com1:stream)", R"(C:\dir\nul:$DATA)",
      "C:\\dir\\COM\xC2\xB9", "C:\\dir\\lpt\xC2\xB2.txt", "C:\\dir\\Com\xC2\xB3",
      R"(C:\nul\prog.exe)",  R"(C:\aux\dir\prog.exe)",
  };
  for (std::string_view path : cases) {
    EXPECT_FALSE(IsAllowedWindowsProgramPath(path)) << path;
  }
}

TEST(IsWindowsDeviceName, KnowsTheNamesAndTheirKin) {
  // COM and LPT need exactly one digit, plain or superscript: com has none, com10 has two, and C2
  // B4 is an accent. "com\xC2" stops halfway through a two-byte character, so the check must cope
  // with a missing second byte. A leading space is part of the name, hence " nul" is no device.
  const PathCase cases[] = {
      {"nul", true},         {"NUL", true},        {"nul.txt", true},   {"nul .txt", true},
      {"nul. . ", true},     {"nul:", true},       {"com1", true},      {"COM9.log", true},
      {"lpt0", true},        {"conin$", true},     {"conout$.x", true}, {"clock$", true},
      {"com\xC2\xB9", true}, {"LPT\xC2\xB3", true},
      {"nul1", false},       {"null", false},      {"anul", false},     {" nul", false},
      {"com", false},        {"com10", false},     {"comx", false},     {"lpt\xC2\xB4", false},
      {"com\xC2", false},    {"conin", false},     {"conout", false},   {"con$", false},
      {"", false},           {"prog.exe", false},
  };
  for (const PathCase& c : cases) {
    // Here full_path holds a single name, and allowed means that it is a device name, the opposite
    // sense to the path tests.
    EXPECT_EQ(IsWindowsDeviceName(c.full_path), c.allowed) << c.full_path;
  }
}

}  // namespace
}  // namespace helper::platform
