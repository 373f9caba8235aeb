/*
 * Checks the text of command lines built for Windows, both for a program started directly and for
 * a batch script run through cmd.exe. Tables pin the exact output for chosen arguments and paths,
 * including the error text where a line is refused. Two further tests check a property instead of
 * fixed text: one splits each built line back into arguments with a small parser kept here, the
 * other walks the script line and tracks which characters fall outside quotes.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace helper::platform {
namespace {

// The Windows rule by which a program splits its command line into arguments
// (CommandLineToArgvW and the C run time): the program name runs to the next
// quote if it starts with one; after it, backslashes are literal unless a
// quote follows, where 2n backslashes give n and a quote that toggles the
// quoted state, and 2n+1 give n and a literal quote.
std::vector<std::string> SplitLikeWindows(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    const std::size_t close = line.find('"', 1);
    // Without a closing quote, close is npos and the count stays huge, so substr takes the rest of
    // the line and the scan then starts at its end.
    program = std::string(line.substr(1, close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  // The program name is pushed even when empty, so the first argument is always at index 1.
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Checked after skipping blanks, so trailing blanks add no empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // The whole run of backslashes is counted first, because its meaning depends on the
        // character after it. For a\\\"b the run is 3: one backslash is kept and the quote is
        // literal. After an even run the quote is left unread, and the next pass takes it as a
        // toggle.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    // Reached once per argument begun, even if no character was gathered, so a bare pair of quotes
    // yields an empty argument.
    args.push_back(arg);
  }
  return args;
}

// Shared by two tests: for QuoteWindowsArgument, expected is the whole result; for
// BuildCommandScriptLine, it is only what follows kPrefix.
struct QuoteCase {
  std::string_view argument;
  std::string_view expected;
};

// Only an empty argument or one with a blank is enclosed in quotes; a quote alone is just escaped.
// In a\"b the one backslash doubles and one more escapes the quote, giving three. A backslash
// ending an enclosed argument doubles too, or it would escape the closing quote.
TEST(QuoteWindowsArgument, FollowsTheQuotingRules) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(")", R"(\")"},
      {R"("a b")", R"("\"a b\"")"},
      {R"(a"b c)", R"("a\"b c")"},
      // Backslashes not before a quote stay single, unless they end an
      // enclosed argument.
      {R"(dir\)", R"(dir\)"},
      {R"(two words\)", R"("two words\\")"},
      {R"(two words\\)", R"("two words\\\\")"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(a\\b)", R"(a\\b)"},
      {" ", R"(" ")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"%PATH%&|<>^", "%PATH%&|<>^"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWindowsArgument(c.argument), c.expected) << "argument: " << c.argument;
  }
}

TEST(BuildWindowsCommandLine, QuotesThePathAsIsAndTheArgumentByTheRules) {
  // The empty argument must still appear as a pair of quotes, or the program would receive no
  // argument at all.
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\bin\child.exe)", ""), R"("C:\bin\child.exe" "")");
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\my dir\child.exe)", "a b\\"),
            R"("C:\my dir\child.exe" "a b\\")");
  EXPECT_EQ(BuildWindowsCommandLine("child.exe", R"(a"b)"), R"("child.exe" a\"b)");
}

// Every argument over a small alphabet of the troublesome characters, up to
// five long, comes back unchanged as the one argument after the path.
TEST(BuildWindowsCommandLine, EveryShortArgumentSplitsBackIntact) {
  const std::string alphabet = std::string("a \t\"\\", 5);
  // Holds every string of the current length. Each round appends each of the five characters, so
  // the rounds check 1, 5, 25, 125, 625 and 3125 arguments.
  std::vector<std::string> current = {""};
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& argument : current) {
      const std::string line = BuildWindowsCommandLine(R"(C:\x y\p.exe)", argument);
      const std::vector<std::string> parsed = SplitLikeWindows(line);
      ASSERT_EQ(parsed.size(), 2u) << "line: " << line;
      EXPECT_EQ(parsed[0], R"(C:\x y\p.exe)");
      EXPECT_EQ(parsed[1], argument) << "line: " << line;
      for (char c : alphabet) next.push_back(argument + c);
    }
    current = std::move(next);
  }
}

// Only the last path component counts, in either letter case, with trailing dots and spaces or a
// stream suffix ignored.
TEST(IsCommandScriptPath, RecognisesScriptsAsWindowsNamesThem) {
  const struct {
    std::string_view path;
    bool script;
  } cases[] = {
      {R"(C:\s\run.bat)", true},
      {R"(C:\s\run.cmd)", true},
      {R"(C:\s\RUN.BAT)", true},
      {R"(C:\s\run.CmD)", true},
      {"run.bat", true},
      {"C:run.bat", true},
      {"C:/s/run.bat", true},
      {R"(C:\s\run.bat.)", true},
      {R"(C:\s\run.bat. . )", true},
      {R"(C:\s\run.cmd   )", true},
      {R"(C:\s\run.bat::$DATA)", true},
      {R"(\\?\C:\s\run.bat)", true},
      {R"(C:\s\.bat)", true},
      {R"(C:\s\run.exe)", false},
      {R"(C:\s\run.bat.exe)", false},
      {R"(C:\s\run.batx)", false},
      {R"(C:\s\run_bat)", false},
      {R"(C:\s.bat\run.exe)", false},
      {R"(C:\s.bat\run)", false},
      {R"(C:\s\bat)", false},
      {"", false},
      {"C:", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCommandScriptPath(c.path), c.script) << "path: " << c.path;
  }
}

// The quote after /c opens an outer pair around the whole command, which is why each expected tail
// ends in one extra quote. /v:OFF keeps !PATH! literal, and /e:ON enables the substring syntax
// used for percent signs.
constexpr std::string_view kPrefix = R"(cmd.exe /e:ON /v:OFF /d /c ""C:\s\echo.bat" )";

// A quote is doubled here, not backslash-escaped, since cmd.exe does not treat a backslash as an
// escape. Each % becomes %%cd:~,% so that the inner %cd:~,% expands to nothing and separates the %
// from the name after it.
TEST(BuildCommandScriptLine, EscapesArgumentsForTheInterpreter) {
  const QuoteCase cases[] = {
      {"plain", R"x(plain")x"},
      {R"x(C:\dir\file.txt)x", R"x(C:\dir\file.txt")x"},
      {"", R"x(""")x"},
      {"two words", R"x("two words"")x"},
      {"a&b", R"x("a&b"")x"},
      {"a|b", R"x("a|b"")x"},
      {"a^b", R"x("a^b"")x"},
      {"<in >out", R"x("<in >out"")x"},
      {"(x)", R"x("(x)"")x"},
      {"a,b;c=d", R"x("a,b;c=d"")x"},
      {"!PATH!", R"x("!PATH!"")x"},
      {"%PATH%", R"x("%%cd:~,%PATH%%cd:~,%"")x"},
      {"%%", R"x("%%cd:~,%%%cd:~,%"")x"},
      {R"x(a"b)x", R"x("a""b"")x"},
      {R"x(" & calc & ")x", R"x(""" & calc & """")x"},
      {R"x(\" & calc)x", R"x("\\"" & calc"")x"},
      {R"x(dir\)x", R"x("dir\\"")x"},
      {R"x(two words\\)x", R"x("two words\\\\"")x"},
      {"tab\there", "\"tab\there\"\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"\""},
  };
  for (const auto& c : cases) {
    const auto line = BuildCommandScriptLine(R"(C:\s\echo.bat)", c.argument);
    ASSERT_TRUE(line.ok()) << "argument: " << c.argument << " refused: " << line.error().text;
    EXPECT_EQ(line.value(), std::string(kPrefix) + std::string(c.expected))
        << "argument: " << c.argument;
  }
}

// Whatever the argument, the interpreter's metacharacters in it stay inside
// a quoted stretch of the line it parses (the line after /c, without its
// outer quotes), and no % in it is followed by a variable name.
TEST(BuildCommandScriptLine, LeavesNoMetacharacterOutsideQuotes) {
  const std::string_view hostile[] = {
      R"(" & whoami)",  R"(\" & whoami)", R"(a" | b "c)", R"(""^&calc)", R"(^" > out)",
      R"(%cd%"&"%cd%)", R"(x\\"&y)",      R"(" ( ) ")",   R"(\)",        R"(" "<" ")",
  };
  for (std::string_view argument : hostile) {
    const auto line = BuildCommandScriptLine(R"(C:\s\echo.bat)", argument);
    ASSERT_TRUE(line.ok()) << argument;
    const std::string_view full = line.value();
    const std::string_view after_c = "/c \"";
    std::string_view inner = full.substr(full.find(after_c) + after_c.size());
    // The last character must be the outer closing quote; it is dropped so that it does not upset
    // the count below.
    ASSERT_EQ(inner.back(), '"');
    inner.remove_suffix(1);
    bool quoted = false;
    for (char c : inner) {
      if (c == '"') {
        // A doubled quote toggles twice, so the text after it is still inside: in "a""b" both
        // letters are quoted.
        quoted = !quoted;
      } else if (!quoted) {
        EXPECT_EQ(std::string_view("&|<>^()%").find(c), std::string_view::npos)
            << "'" << c << "' outside quotes in " << full;
      }
    }
    EXPECT_FALSE(quoted) << full;
  }
}

TEST(BuildCommandScriptLine, RefusesWhatTheInterpreterCannotReceive) {
  // The explicit length 3 keeps the NUL inside the view instead of ending it there. Tab is not
  // listed, as the quoting table above accepts it.
  const std::string_view refused[] = {
      "a\rb", "a\nb", "\r\n", std::string_view("a\0b", 3), "bell\x07", "esc\x1b", "del\x7f",
  };
  for (std::string_view argument : refused) {
    const auto line = BuildCommandScriptLine(R"(C:\s\echo.bat)", argument);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().text, "batch file arguments are invalid");
  }
}

// A quote inside the path would end the quoted script name early.
TEST(BuildCommandScriptLine, RefusesPathsWindowsCannotName) {
  const struct {
    std::string_view path;
    std::string_view refusal;
  } cases[] = {
      {R"(C:\s\"x".bat)", "Windows file names may not contain `\"` or end with `\\`"},
      {R"(C:\s\echo.bat\)", "Windows file names may not contain `\"` or end with `\\`"},
      {"C:\\s\\a\nb.bat", "Windows file names may not contain control characters"},
  };
  for (const auto& c : cases) {
    const auto line = BuildCommandScriptLine(c.path, "x");
    ASSERT_FALSE(line.ok()) << c.path;
    EXPECT_EQ(line.error().text, c.refusal) << c.path;
  }
}

// The path gets the same % replacement as an argument, while its & needs none because the path is
// enclosed in quotes.
TEST(BuildCommandScriptLine, DefusesPercentInTheScriptPath) {
  const auto line = BuildCommandScriptLine(R"(C:\100%USERPROFILE% & x\a.cmd)", "y");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line.value(),
            R"(cmd.exe /e:ON /v:OFF /d /c ""C:\100%%cd:~,%USERPROFILE%%cd:~,% & x\a.cmd" y")");
}

}  // namespace
}  // namespace helper::platform
