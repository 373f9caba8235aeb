#include "child/log_buffer.h"

namespace helper::child {

// Room for every entry is reserved up front, so storing a line never
// reallocates the queue.
LogBuffer::LogBuffer() { entries_.reserve(LogBufferCapacity); }

void LogBuffer::AppendLine(std::string line) {
  line.push_back('\n');
  // The stale snapshot is let go of after the lock: freeing a large text
  // (when no response holds it any more) keeps no other thread waiting.
  std::shared_ptr<const std::string> stale;
  std::lock_guard lock(mutex_);
  stale = std::move(snapshot_);
  if (entries_.size() < LogBufferCapacity) {
    entries_.push_back(std::move(line));
  } else {
    entries_[oldest_] = std::move(line);
    oldest_ = (oldest_ + 1) % LogBufferCapacity;
  }
}

std::shared_ptr<const std::string> LogBuffer::SnapshotText() const {
  std::lock_guard lock(mutex_);
  if (snapshot_) return snapshot_;
  std::size_t total = 0;
  for (const auto& entry : entries_) total += entry.size() + 1;
  auto text = std::make_shared<std::string>();
  text->reserve(total);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text->push_back('\n');
    *text += entries_[(oldest_ + i) % entries_.size()];
  }
  snapshot_ = std::move(text);
  return snapshot_;
}

}  // namespace helper::child
