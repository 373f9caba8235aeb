#include "child/log_buffer.h"

namespace helper::child {

// Room for every entry is reserved up front, so storing a line never
// reallocates the queue.
LogBuffer::LogBuffer() { entries_.reserve(LogBufferCapacity); }

void LogBuffer::AppendLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (entries_.size() < LogBufferCapacity) {
    entries_.push_back(std::move(line));
  } else {
    entries_[oldest_] = std::move(line);
    oldest_ = (oldest_ + 1) % LogBufferCapacity;
  }
}

std::string LogBuffer::SnapshotText() const {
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

}  // namespace helper::child
