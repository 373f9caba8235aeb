// Windows command lines for the child process, built as UTF-8 text; the
// Windows backend converts them to UTF-16 at the CreateProcessW call. Pure
// functions with no system calls, so they build and are tested on every OS.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace helper::platform {

// `argument` written so that the usual Windows rule for splitting a command
// line into arguments (CommandLineToArgvW, the C run time's argv) gives it
// back unchanged as one argument:
// - enclosed in double quotes when it is empty or holds a space or a tab;
// - a double quote gets a backslash, and a run of n backslashes before it
//   becomes 2n;
// - other backslashes stay as they are, except that a run at the end of an
//   enclosed argument is doubled, so it does not escape the closing quote.
std::string QuoteWindowsArgument(std::string_view argument);

// The child's command line: a double quote, `program_path` unchanged, a
// double quote, one space, and QuoteWindowsArgument(`argument`).
std::string BuildWindowsCommandLine(std::string_view program_path, std::string_view argument);

// True when Windows runs `program_path` through the command interpreter: its
// file name ends in ".bat" or ".cmd", in any letter case, once the trailing
// dots and spaces that Windows strips from a name are removed. A stream
// suffix ("x.bat::$DATA") is looked through as well.
bool IsCommandScriptPath(std::string_view program_path);

// The text of a refused script argument (a CR, LF, NUL or another control
// character, which the interpreter cannot receive intact).
inline constexpr std::string_view kInvalidBatchArguments = "batch file arguments are invalid";
// The text of a refused script path.
inline constexpr std::string_view kInvalidBatchPath =
    "Windows file names may not contain `\"` or end with `\\`";
inline constexpr std::string_view kInvalidBatchPathControl =
    "Windows file names may not contain control characters";

// The command line of cmd.exe for running a command script, or the refusal
// text when it cannot be built:
// "cmd.exe /e:ON /v:OFF /d /c " and a double quote, the script path between
// double quotes, a space, `argument` escaped for the interpreter, and a
// closing double quote. cmd strips the outer pair of quotes and sees
// `"script" argument`.
//
// The escaping leaves the interpreter nothing to act on: an argument that is
// not plain (letters, digits and #$*+-./:?@\_) is enclosed in double quotes,
// so & | < > ^ ( ) , ; = and white space are literal; a double quote inside
// is doubled, which leaves the quoted state unchanged, with 2n backslashes
// before it for a run of n; every % becomes %%cd:~,% (an empty substring of
// %cd% after a literal %), so no %NAME% can expand; delayed expansion (!) is
// off (/v:OFF) and AutoRun commands are skipped (/d). The same % escaping
// applies to the script path, so the script that runs is the one named.
//
// Refused: an argument with a control character other than tab (CR or LF
// would end the command, NUL cannot be passed at all), and a script path
// that holds a double quote or a control character or ends with a backslash.
Result<std::string, TextError> BuildCommandScriptLine(std::string_view script_path, std::string_view argument);

}  // namespace helper::platform
