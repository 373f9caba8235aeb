#include "child/line_splitter.h"
#include "child/stderr_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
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

// Feeds `input` cut into pieces of `chunk` bytes (0: whole) and finishes.
std::pair<std::vector<std::string>, LineSplitter::Status> SplitInChunks(const std::string& input, std::size_t chunk) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
  LineSplitter::Status status = LineSplitter::Status::kContinue;
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(input.size(), 1) : chunk;
  for (std::size_t i = 0; i < input.size(); i += step) status = splitter.Feed(Bytes(std::string_view(input).substr(i, step)));
  splitter.Finish();
  return {std::move(lines), status};
}

std::string Repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(LineSplitter, CutsLongLinesIntoEntriesOfAtMost64KiB) {
  constexpr std::size_t K = MaxEntryBytes;
  static_assert(K == 65536);
  const std::string x = std::string(K, 'x');
  struct LongCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const LongCase cases[] = {
      {"exactly 64 KiB", x + "\n", {x}},
      {"exactly 64 KiB before CRLF", x + "\r\n", {x}},
      {"exactly 64 KiB at the end, no LF", x, {x}},
      {"one byte more", x + "y\n", {x, "y"}},
      {"one byte more before CRLF", x + "y\r\n", {x, "y"}},
      {"a CR that is content is cut off", x + "\ry\n", {x, "\ry"}},
      {"a CR that is content, at the end", x + "\r", {x, "\r"}},
      {"CR at the last place before its LF", std::string(K - 1, 'x') + "\r\n", {std::string(K - 1, 'x')}},
      {"CR kept in the entry, then its LF", std::string(K - 1, 'x') + "\r\r\n", {std::string(K - 1, 'x') + "\r"}},
      {"twice and a remainder", Repeat("x", 2 * K + 5) + "\n", {x, x, "xxxxx"}},
      {"three times, no LF", Repeat("x", 3 * K), {x, x, x}},
      {"lines on either side", "a\n" + x + "yz\nb\n", {"a", x, "yz", "b"}},
      {"2-byte character across the cut", std::string(K - 1, 'a') + "\xc3\xa9\n", {std::string(K - 1, 'a'), "\xc3\xa9"}},
      {"3-byte character across the cut", std::string(K - 2, 'a') + "\xe2\x82\xac\n",
       {std::string(K - 2, 'a'), "\xe2\x82\xac"}},
      {"4-byte character across the cut", std::string(K - 1, 'a') + "\xf0\x9f\x98\x80" "b\n",
       {std::string(K - 1, 'a'), "\xf0\x9f\x98\x80" "b"}},
      {"4-byte character ending at the cut", std::string(K - 4, 'a') + "\xf0\x9f\x98\x80\n",
       {std::string(K - 4, 'a') + "\xf0\x9f\x98\x80"}},
      {"4-byte characters only", Repeat("\xf0\x9f\x98\x80", K / 4 + 1) + "\n",
       {Repeat("\xf0\x9f\x98\x80", K / 4), "\xf0\x9f\x98\x80"}},
      {"3-byte characters only", Repeat("\xe2\x82\xac", K / 3 + 1) + "\n",
       {Repeat("\xe2\x82\xac", K / 3), "\xe2\x82\xac"}},
      // Capture stops at invalid UTF-8; entries already stored for the line stay.
      {"invalid byte after the first cut", x + "\xff\nlater\n", {x}},
      {"invalid byte before the first cut", "\xff" + x + "\nlater\n", {}},
  };
  for (const LongCase& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, ReaderBufferSize, std::size_t{1}, std::size_t{3 * K}}) {
      auto [lines, status] = SplitInChunks(c.input, chunk);
      EXPECT_EQ(lines, c.lines) << c.name << ", chunks of " << chunk;
      for (const auto& line : lines) EXPECT_LE(line.size(), K) << c.name;
    }
  }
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
