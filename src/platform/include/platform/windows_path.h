// Which Windows paths the service may open as a program file, judged as
// UTF-8 text; the Windows backend converts the full path that
// GetFullPathNameW gives and opens exactly the text that was judged. Pure
// functions with no system calls, so they build and are tested on every OS.
#pragma once

#include <string_view>

namespace helper::platform {

// True when `full_path`, a path as GetFullPathNameW returns it, names a file
// on a local volume by one of the three forms that reach nothing but a file
// system:
// - a drive path, "X:\dir\name", none of whose components is a name that
//   Win32 maps to a device (see IsWindowsDeviceName);
// - its long form, "\\?\X:\dir\name";
// - a volume path, "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\dir\name".
// Under "\\?\" the components are passed to the file system as they are, so
// a device name there is an ordinary file name ("nul.txt"), while an empty
// component, "." or "..", or a forward slash is refused: nothing would
// normalise them. A colon is refused in every form: it names an alternate
// data stream of a file ("prog.exe:stream", "prog.exe::$DATA").
//
// Everything else is refused before anything is opened: UNC paths
// ("\\server\share", which would make the service authenticate to another
// host), "\\.\" paths (pipes, consoles, devices), other "\\?\" forms
// ("\\?\UNC\", "\\?\GLOBALROOT\", "\\?\pipe\"), the NT form "\??\", a
// drive or volume itself without a name under it, and any text that is not
// a full path.
bool IsAllowedWindowsProgramPath(std::string_view full_path);

// True when Win32 may take the path component `name` for a device rather
// than a file: CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0-COM9 and
// LPT0-LPT9 (the digits also as superscripts 1, 2 and 3), in any letter
// case, with anything after a dot or a colon ("nul.txt", "com1:"), and with
// trailing spaces or dots before it ("nul .txt", "con.."). Windows versions
// differ in which of these they map; all are refused.
bool IsWindowsDeviceName(std::string_view name);

}  // namespace helper::platform
