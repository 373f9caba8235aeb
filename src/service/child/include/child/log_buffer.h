// The record of the child's recent standard-error lines.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper::child {

inline constexpr std::size_t LogBufferCapacity = 100;  // entries kept, oldest dropped first

// A first-in-first-out queue of at most 100 entries, each one line followed
// by a line feed, guarded by its own lock. Thread-safe; neither operation
// fails. Lock order: may be taken while the ChildSlot lock is held, never
// the other way round (see ServiceState).
class LogBuffer {
 public:
  LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Stores `line` (UTF-8, without terminator) plus one line feed as the
  // newest entry, dropping the oldest when 100 are held. Takes the lock once.
  void AppendLine(std::string line);

  // All entries, oldest first, joined with one line feed between each two.
  // So the lines a and b give "a\n\nb\n"; an empty buffer gives "".
  // One immutable text, shared by every caller until the buffer changes,
  // and made again only then: responses that wait on slow readers hold one
  // copy of the log between them, not one each.
  std::shared_ptr<const std::string> SnapshotText() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // a ring over storage reserved once
  std::size_t oldest_ = 0;            // index of the oldest entry once the ring is full
  // The joined entries as of the last change; empty when stale.
  mutable std::shared_ptr<const std::string> snapshot_;
};

}  // namespace helper::child
