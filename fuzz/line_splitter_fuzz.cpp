// The child's standard error, split into log entries: the entries, joined
// back with the terminators that the line rules removed (LF, or CR LF), and
// with nothing between the pieces of a line that was cut because it was too
// long, give back the input up to the first line that is not valid UTF-8
// (and, of a long invalid line, what was emitted before its fault arrived).
// The same holds, with the same entries, however the input is chunked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "child/line_splitter.h"

namespace {

using helper::fuzz::Printable;

// Lines longer than this are cut into several entries.
constexpr std::size_t kLongLine = helper::child::MaxEntryBytes;

// UTF-8 as RFC 3629 defines it, read byte by byte with a count of the
// continuation bytes still due and the range the next one must lie in.
bool ModelValidUtf8(std::string_view text) {
  int due = 0;
  unsigned char low = 0x80, high = 0xbf;
  for (unsigned char c : text) {
    if (due > 0) {
      if (c < low || c > high) return false;
      low = 0x80;
      high = 0xbf;
      --due;
      continue;
    }
    if (c <= 0x7f) continue;
    if (c >= 0xc2 && c <= 0xdf) due = 1;
    else if (c == 0xe0) { due = 2; low = 0xa0; }
    else if (c == 0xed) { due = 2; high = 0x9f; }
    else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) due = 2;
    else if (c == 0xf0) { due = 3; low = 0x90; }
    else if (c >= 0xf1 && c <= 0xf3) due = 3;
    else if (c == 0xf4) { due = 3; high = 0x8f; }
    else return false;
  }
  return due == 0;
}

// The number of input bytes that the entries must give back: every line up
// to (not including) the first one whose text, without its terminator, is
// not valid UTF-8.
std::size_t ModelKeptPrefix(std::string_view input) {
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t newline = input.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
    std::string_view text = input.substr(start, end - start);
    if (newline != std::string_view::npos) {
      text.remove_suffix(1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    if (!ModelValidUtf8(text)) return start;
    start = end;
  }
  return input.size();
}

std::vector<std::string> Split(std::string_view input, const std::vector<std::size_t>& chunk_sizes) {
  std::vector<std::string> entries;
  helper::child::LineSplitter splitter([&entries](std::string line) { entries.push_back(std::move(line)); });
  std::size_t at = 0, next_size = 0;
  while (at < input.size()) {
    std::size_t n = chunk_sizes.empty() ? input.size() : chunk_sizes[next_size++ % chunk_sizes.size()];
    n = std::min(n, input.size() - at);
    const auto* bytes = reinterpret_cast<const std::byte*>(input.data() + at);
    at += n;
    if (splitter.Feed(std::span<const std::byte>(bytes, n)) == helper::child::LineSplitter::Status::kStop) break;
  }
  splitter.Finish();
  return entries;
}

// Walks the input along the entries; returns the number of bytes they
// account for.
void CheckJoin(std::string_view input, const std::vector<std::string>& entries) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    FUZZ_CHECK(ModelValidUtf8(entry), "entry " + Printable(entry));
    FUZZ_CHECK(entry.size() <= kLongLine, "an entry of " + std::to_string(entry.size()) + " bytes");
    FUZZ_CHECK(input.substr(at, entry.size()) == entry,
               "entry " + std::to_string(i) + " " + Printable(entry) + " at " + std::to_string(at) + " of " +
                   Printable(input));
    at += entry.size();
    if (input.substr(at, 2) == "\r\n") {
      at += 2;
    } else if (input.substr(at, 1) == "\n") {
      at += 1;
    } else {
      // Nothing removed: the last line without a line feed, or a piece of a
      // cut line that the next entry continues. Neither is empty.
      FUZZ_CHECK(!entry.empty(), "an empty entry with no terminator at " + std::to_string(at) + " of " +
                                     Printable(input));
    }
  }
  // The entries give back the lines before the first invalid one, and
  // possibly leading pieces of that line when it is long: a long line is
  // emitted piece by piece, before its invalid part has arrived.
  const std::size_t kept = ModelKeptPrefix(input);
  const bool pieces_of_invalid_line =
      at > kept && at - kept >= kLongLine && input.substr(kept, at - kept).find('\n') == std::string_view::npos;
  FUZZ_CHECK(at == kept || pieces_of_invalid_line, "entries give back " + std::to_string(at) +
                                                       " bytes, the rules keep " + std::to_string(kept) + " of " +
                                                       std::to_string(input.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs that begin with "L" are stretched past the length at which lines
  // are cut: the rest is repeated up to kLongLine + 4096 bytes.
  std::string stretched;
  if (size > 1 && data[0] == 'L') {
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (stretched.size() < kLongLine + 4096) stretched.append(rest);
    data = reinterpret_cast<const std::uint8_t*>(stretched.data());
    size = stretched.size();
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> whole = Split(input, {});
  CheckJoin(input, whole);

  // Byte by byte, and chunk sizes drawn from the input itself.
  FUZZ_CHECK(Split(input, {1}) == whole, "byte-by-byte differs for " + Printable(input.substr(0, 200)));
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < size && sizes.size() < 16; i += 7) sizes.push_back(1 + data[i] % 13);
  if (!sizes.empty()) FUZZ_CHECK(Split(input, sizes) == whole, "chunking differs for " + Printable(input.substr(0, 200)));
  std::vector<std::size_t> cuts{2, 3, 7, 4093, 8192, 65535, 65536, 65537};  // reads of a stretched input
  if (stretched.empty()) {
    cuts.clear();
    for (std::size_t cut = 2; cut < size && cut < 64; ++cut) cuts.push_back(cut);
  }
  for (std::size_t cut : cuts) {
    FUZZ_CHECK(Split(input, {cut}) == whole,
               "chunks of " + std::to_string(cut) + " differ for " + Printable(input.substr(0, 200)));
  }
  return 0;
}
