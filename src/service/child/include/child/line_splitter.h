// The line rules of the child's standard error, apart from any pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace helper::child {

// The most bytes one entry holds.
inline constexpr std::size_t MaxEntryBytes = 64 * 1024;

// A line ends at a line feed, which is removed together with one carriage
// return directly before it; a final line without a line feed is kept as it
// is (a last CR stays); a line that is not valid UTF-8 ends the splitting.
// A line longer than MaxEntryBytes is emitted as consecutive pieces of at
// most MaxEntryBytes, the last holding the remainder, each cut on a UTF-8
// character boundary and never between a CR and its LF; a line of exactly
// MaxEntryBytes is one piece. So at most MaxEntryBytes plus one read are
// ever pending. Pieces already emitted stay when a later part of their line
// turns out not to be UTF-8.
class LineSplitter {
 public:
  enum class Status { kContinue, kStop };
  using LineSink = std::function<void(std::string line)>;

  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}

  // Feeds one chunk; emits every complete line. kStop after invalid UTF-8.
  Status Feed(std::span<const std::byte> chunk);
  // The stream ended: emits the pending partial line, if any and valid.
  void Finish();

 private:
  bool Emit(std::string line);  // false when the line is not valid UTF-8
  // Emits leading pieces of the pending line while more than MaxEntryBytes
  // of it are known to be line content (`complete`: all of it is; else a
  // last CR may still be the start of the terminator).
  bool EmitLongPieces(bool complete);

  LineSink sink_;
  std::string current_;
  bool stopped_ = false;
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace helper::child
