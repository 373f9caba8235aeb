// The Windows command-line builders, read back by models of their readers
// written here:
// - BuildWindowsCommandLine / QuoteWindowsArgument, split by the argument
//   rules of CommandLineToArgvW and of the C run time (both the rule before
//   2008 and the one after), give back exactly [program path, argument];
// - BuildCommandScriptLine, read by a model of cmd.exe (its /c quote rule,
//   its %-expansion on a command line, its special characters), leaves no
//   metacharacter outside double quotes, never expands a %, and hands the
//   script exactly its path and, through the C run time's rule, the argument.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/command_line.h"

namespace {

using helper::fuzz::Printable;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class QuoteRule {
  kBefore2008,  // "" inside quotes: a literal " and the quoted part ends
  kSince2008,   // "" inside quotes: a literal " and the quoted part goes on
};

// Splits a command line as a Windows program does: the program name first
// (up to the next " when it starts with one, else up to white space, with no
// escapes), then the arguments by the backslash and quote rules.
std::vector<std::string> SplitCommandLine(std::string_view line, QuoteRule rule) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program += line[i++];
  }
  args.push_back(program);

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      if (!quoted && IsBlank(line[i])) break;
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          if (rule == QuoteRule::kBefore2008) quoted = false;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || !IsBlank(line[i]))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const std::string& arg : args) out += Printable(arg) + " ";
  return out + "]";
}

void CheckProgramLine(std::string_view path, std::string_view argument) {
  const std::string line = helper::platform::BuildWindowsCommandLine(path, argument);
  const std::vector<std::string> want{std::string(path), std::string(argument)};
  for (QuoteRule rule : {QuoteRule::kBefore2008, QuoteRule::kSince2008}) {
    const std::vector<std::string> got = SplitCommandLine(line, rule);
    FUZZ_CHECK(got == want, "line " + Printable(line) + " splits into " + Describe(got));
  }
  // The quoted argument alone, after any program name.
  const std::string quoted = "p " + helper::platform::QuoteWindowsArgument(argument);
  const std::vector<std::string> got = SplitCommandLine(quoted, QuoteRule::kSince2008);
  FUZZ_CHECK(got.size() == 2 && got[1] == argument, Printable(quoted) + " splits into " + Describe(got));
}

// cmd.exe's %-expansion of a command typed or given with /c (not a batch
// file), with every variable defined: %name% is replaced by its value and
// %name:~start,length% by a substring of it; %% keeps its first % and goes
// on from the second; a % without a closing one stays. Every value is
// "<name>", except the substring syntax, which is applied to that value.
// Returns the expanded text; `expanded` says whether any variable other than
// an empty substring produced text or swallowed a %.
std::string ExpandPercents(std::string_view text, bool& expanded) {
  std::string out;
  expanded = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('%', i + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty()) {  // "%%": the first stays
      out += '%';
      i = close;
      continue;
    }
    const std::size_t colon = name.find(':');
    const std::string value = "<" + std::string(name.substr(0, colon)) + ">";
    std::string replacement = value;
    if (colon != std::string_view::npos) {
      std::string_view modifier = name.substr(colon + 1);
      if (modifier.substr(0, 1) == "~") {
        // ~[start][,length], with an empty number read as 0.
        modifier.remove_prefix(1);
        const std::size_t comma = modifier.find(',');
        auto number = [](std::string_view digits) {
          long n = 0;
          for (char c : digits) {
            if (c < '0' || c > '9') return -1L;
            n = n * 10 + (c - '0');
          }
          return n;
        };
        const long start = number(modifier.substr(0, comma));
        const long length = comma == std::string_view::npos ? static_cast<long>(value.size())
                                                            : number(modifier.substr(comma + 1));
        if (start < 0 || length < 0) {
          replacement = value;  // not a substring we model: take it as expanding
        } else {
          replacement = value.substr(std::min<std::size_t>(start, value.size()), length);
        }
      }
    }
    if (!replacement.empty()) expanded = true;
    out += replacement;
    i = close + 1;
  }
  return out;
}

void CheckScriptLine(std::string_view path, std::string_view argument) {
  const auto built = helper::platform::BuildCommandScriptLine(path, argument);

  bool path_ok = !path.empty() && path.back() != '\\' && path.find('"') == std::string_view::npos;
  for (unsigned char c : path) path_ok = path_ok && c >= 0x20 && c != 0x7f;
  bool argument_ok = true;
  for (unsigned char c : argument) argument_ok = argument_ok && (c == '\t' || (c >= 0x20 && c != 0x7f));
  FUZZ_CHECK(built.ok() == (path_ok && argument_ok),
             "path " + Printable(path) + " argument " + Printable(argument) +
                 (built ? " accepted" : " refused: " + built.error().text));
  if (!built) {
    const std::string& text = built.error().text;
    FUZZ_CHECK(text == (path_ok ? helper::platform::kInvalidBatchArguments
                                : (path.find_first_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f", 33)) !=
                                           std::string_view::npos
                                       ? helper::platform::kInvalidBatchPathControl
                                       : helper::platform::kInvalidBatchPath)),
               "refusal " + Printable(text));
    return;
  }
  const std::string& line = built.value();
  constexpr std::string_view kPrefix = "cmd.exe /e:ON /v:OFF /d /c ";
  FUZZ_CHECK(line.substr(0, kPrefix.size()) == kPrefix, Printable(line));

  // /c with more than two quotes: the first character (a quote) and the last
  // quote of the line are removed, and what is left is the command.
  std::string command = line.substr(kPrefix.size());
  FUZZ_CHECK(!command.empty() && command.front() == '"' && command.back() == '"', Printable(line));
  command = command.substr(1, command.size() - 2);

  bool expanded = false;
  const std::string after_percent = ExpandPercents(command, expanded);
  FUZZ_CHECK(!expanded, "a variable expands in " + Printable(command) + ": " + Printable(after_percent));
  FUZZ_CHECK(std::count(after_percent.begin(), after_percent.end(), '%') ==
                 std::count(path.begin(), path.end(), '%') + std::count(argument.begin(), argument.end(), '%'),
             "the % are not kept in " + Printable(after_percent));

  // Special characters: every " toggles the quoted state; outside it,
  // & | < > ( ) ^ and line ends would act. None may be found there.
  bool quoted = false;
  for (char c : after_percent) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', Printable(after_percent));
    if (!quoted) {
      FUZZ_CHECK(std::string_view("&|<>()^").find(c) == std::string_view::npos,
                 "metacharacter " + Printable(std::string(1, c)) + " outside quotes in " + Printable(after_percent));
    }
  }
  FUZZ_CHECK(!quoted, "the quotes do not close in " + Printable(after_percent));

  // What the script runs with: its path in quotes, then the argument, which
  // a program it hands the text on to reads back by the C run time's rule.
  const std::vector<std::string> got = SplitCommandLine(after_percent, QuoteRule::kSince2008);
  const std::vector<std::string> want{std::string(path), std::string(argument)};
  FUZZ_CHECK(got == want, Printable(after_percent) + " splits into " + Describe(got));
}

// A path Windows can name: no " and no trailing backslash (and not empty).
std::string ProgramPath(std::string path) {
  for (char& c : path) {
    if (c == '"' || c == '\0') c = '_';
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) path = "p";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string raw_path = input.ConsumeRandomLengthString(64);
  const std::string argument = input.ConsumeRemainingBytesAsString();

  // A NUL cannot be passed on a command line at all (the launch refuses it).
  if (argument.find('\0') == std::string::npos) CheckProgramLine(ProgramPath(raw_path), argument);
  CheckScriptLine(raw_path, argument);
  CheckScriptLine(ProgramPath(raw_path), argument);
  return 0;
}
