#include "platform/command_line.h"

#include <cstddef>

namespace helper::platform {
namespace {

// Writes `count` backslashes.
void AppendBackslashes(std::string& out, std::size_t count) { out.append(count, '\\'); }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that cmd.exe passes to a script as they are, outside quotes.
bool IsPlainForInterpreter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("#$*+-./:?@\\_").find(static_cast<char>(c)) != std::string_view::npos;
}

// Appends `text` with every % written as %%cd:~,% : cmd keeps the first %
// (it starts no variable name) and expands %cd:~,% to the empty text, so
// what follows can never be read as a %NAME% to expand.
void AppendWithPercentDefused(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '%') out += "%%cd:~,";
    out += c;
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (AsciiLower(text[i]) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(argument.size() + 2);
  if (enclose) out += '"';
  std::size_t backslashes = 0;  // the run of backslashes just written
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // n backslashes before a quote become 2n, and the quote gets its own.
        AppendBackslashes(out, backslashes + 1);
      }
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // A run at the end would otherwise escape the closing quote.
    AppendBackslashes(out, backslashes);
    out += '"';
  }
  return out;
}

std::string BuildWindowsCommandLine(std::string_view program_path, std::string_view argument) {
  std::string line;
  line.reserve(program_path.size() + argument.size() + 8);
  line += '"';
  line += program_path;
  line += "\" ";
  line += QuoteWindowsArgument(argument);
  return line;
}

bool IsCommandScriptPath(std::string_view program_path) {
  // The file name: the last component, after any drive prefix ("C:x.bat").
  std::string_view name = program_path;
  if (const std::size_t slash = name.find_last_of("\\/"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  } else if (name.size() >= 2 && name[1] == ':') {
    name.remove_prefix(2);
  }
  // A stream suffix ("x.bat::$DATA", "x.bat:s") names data of the file x.bat.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // Windows strips trailing dots and spaces from a file name.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return EndsWithIgnoringCase(name, ".bat") || EndsWithIgnoringCase(name, ".cmd");
}

Result<std::string, TextError> BuildCommandScriptLine(std::string_view script_path,
                                                      std::string_view argument) {
  for (char c : script_path) {
    if (IsControl(static_cast<unsigned char>(c))) return TextError{std::string(kInvalidBatchPathControl)};
  }
  if (script_path.find('"') != std::string_view::npos || script_path.empty() ||
      script_path.back() == '\\') {
    return TextError{std::string(kInvalidBatchPath)};
  }

  // Only tab of the control characters survives: CR and LF end the command
  // line as cmd reads it, NUL ends the string, and the others are not worth
  // the risk of what cmd makes of them.
  bool enclose = argument.empty() || argument.back() == '\\';
  for (char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte) && c != '\t') return TextError{std::string(kInvalidBatchArguments)};
    if (!IsPlainForInterpreter(byte)) enclose = true;
  }

  std::string line;
  line.reserve(48 + script_path.size() + 2 * argument.size());
  line += "cmd.exe /e:ON /v:OFF /d /c \"\"";
  AppendWithPercentDefused(line, script_path);
  line += "\" ";
  if (enclose) line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      line += c;
      continue;
    }
    if (c == '"') {
      // 2n backslashes and a doubled quote: for cmd the quoted state is
      // left and entered again at once, with nothing between; a program the
      // script hands %1 on to reads the backslashes and quote back as written.
      AppendBackslashes(line, backslashes);
      line += "\"\"";
    } else if (c == '%') {
      line += "%%cd:~,%";
    } else {
      line += c;
    }
    backslashes = 0;
  }
  if (enclose) {
    AppendBackslashes(line, backslashes);
    line += '"';
  }
  line += '"';
  return line;
}

}  // namespace helper::platform
