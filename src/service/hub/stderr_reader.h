// Turns the bytes of a child's standard-error pipe into LogBuffer entries.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "platform/process.h"

namespace helper::hub {

inline constexpr std::size_t ReaderBufferSize = 8192;  // one pipe read at most

// The line rules of the reader, apart from the pipe: a line ends at a line
// feed, which is removed together with one carriage return directly before
// it; a final line without a line feed is kept as it is (a last CR stays);
// a line that is not valid UTF-8 ends the splitting. Lines have no length
// limit.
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

  LineSink sink_;
  std::string current_;
  bool stopped_ = false;
};

bool IsValidUtf8(std::string_view text);

// Reads `pipe` until end of stream, a read error or invalid UTF-8, storing each
// line with AppendLine, then closes the pipe. Blocks; runs on its own thread.
void RunStderrReader(platform::PipeReadEnd pipe);

// Starts RunStderrReader on a new detached thread. A thread that cannot be
// created ends the process ("failed to spawn thread").
void StartStderrReader(platform::PipeReadEnd pipe);

}  // namespace helper::hub
