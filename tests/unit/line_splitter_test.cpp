#include "child/line_splitter.h"
#include "child/stderr_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace helper::child {
namespace {

std::span<const std::byte> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

struct SplitCase {
  std::vector<std::string> chunks;  // as the pipe delivers them
  std::vector<std::string> lines;   // what is stored
};

TEST(LineSplitter, AppliesTheLineRulesAcrossChunkBoundaries) {
  const SplitCase cases[] = {
      {{"a\r\nb\n"}, {"a", "b"}},
      {{"a\rb\n"}, {"a\rb"}},
      {{"x"}, {"x"}},
      {{"\n"}, {""}},
      {{"end\r"}, {"end\r"}},              // a last CR without LF stays
      {{"a\r", "\nb"}, {"a", "b"}},        // CR and LF in different reads
      {{"ab", "c", "d\ne"}, {"abcd", "e"}},
      {{"\r\n\r\n"}, {"", ""}},
      {{"a\r\r\n"}, {"a\r"}},              // only one CR is removed
      {{""}, {}},
      {{"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}},  // a character split between reads
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> lines;
    LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
    for (const auto& chunk : c.chunks) splitter.Feed(Bytes(chunk));
    splitter.Finish();
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.chunks);
  }
}

TEST(LineSplitter, InvalidUtf8EndsTheSplittingAndDropsThatLine) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_EQ(splitter.Feed(Bytes("ok\nbad\xff\nlater\n")), LineSplitter::Status::kStop);
  EXPECT_EQ(splitter.Feed(Bytes("more\n")), LineSplitter::Status::kStop);
  splitter.Finish();
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

TEST(LineSplitter, KeepsALongLineWhole) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
  const std::string chunk(ReaderBufferSize, 'x');
  for (int i = 0; i < 3; ++i) splitter.Feed(Bytes(chunk));
  splitter.Feed(Bytes("\n"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 3 * ReaderBufferSize);
}

TEST(IsValidUtf8, RejectsWhatIsNotUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace helper::child
