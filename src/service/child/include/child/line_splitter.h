// The line rules of the child's standard error, apart from any pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace helper::child {

// A line ends at a line feed, which is removed together with one carriage
// return directly before it; a final line without a line feed is kept as it
// is (a last CR stays); a line that is not valid UTF-8 ends the splitting.
// Lines have no length limit.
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

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace helper::child
