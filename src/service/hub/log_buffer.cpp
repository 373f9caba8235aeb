#include "service/hub/log_buffer.h"

#include <mutex>
#include <vector>

namespace helper::hub {
namespace {

// A ring over storage reserved once, so storing a line never reallocates.
class LogBuffer {
 public:
  LogBuffer() { entries_.reserve(LogBufferCapacity); }

  void Append(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (entries_.size() < LogBufferCapacity) {
      entries_.push_back(std::move(line));
    } else {
      entries_[oldest_] = std::move(line);
      oldest_ = (oldest_ + 1) % LogBufferCapacity;
    }
  }

  std::string Snapshot() {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& entry : entries_) total += entry.size() + 1;
    std::string text;
    text.reserve(total);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i != 0) text.push_back('\n');
      text += entries_[(oldest_ + i) % entries_.size()];
    }
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::size_t oldest_ = 0;  // index of the oldest entry once the ring is full
};

LogBuffer& TheLogBuffer() {
  static LogBuffer* buffer = new LogBuffer;  // never destroyed: threads may outlive exit
  return *buffer;
}

}  // namespace

void AppendLine(std::string line) { TheLogBuffer().Append(std::move(line)); }

std::string SnapshotText() { return TheLogBuffer().Snapshot(); }

}  // namespace helper::hub
