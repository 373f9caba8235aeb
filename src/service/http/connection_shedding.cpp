// Whom the registry ends at the memory ceiling.
#include <algorithm>
#include <vector>

#include "http/connection_registry.h"

namespace helper::http {

// Ends connections until what is left is under the ceiling: first the
// connections not reading (no progress for kStalledAfter) that keep
// kSmallExchangeBytes or more of pending bytes, the one keeping most first;
// then those keeping the most, counting the connection itself (an HTTP/2
// session weighs more than a small request under way). Shared bytes count
// for none. One pass over the records orders the candidates in two heaps,
// so ending many connections does not look at every record again for each.
void ConnectionRegistry::ShedToCeiling() {
  const auto over = [this] {
    return total_bytes_.load(std::memory_order_relaxed) > ceiling_ + ending_bytes_.load(std::memory_order_relaxed);
  };
  MutexLock guard(lock_);
  if (!over()) return;  // shed meanwhile by another thread
  struct Candidate {
    std::size_t bytes;
    Place* place;
    bool operator<(const Candidate& other) const { return bytes < other.bytes; }
  };
  const std::int64_t stalled_before = Now() - std::chrono::nanoseconds(kStalledAfter).count();
  std::vector<Candidate> stalled;
  std::vector<Candidate> largest;
  largest.reserve(places_.size());
  for (Place& place : places_) {
    const ConnectionRecord& record = *place.record;
    if (record.ending.load(std::memory_order_relaxed)) continue;
    const std::size_t pending = record.pending_bytes.load(std::memory_order_relaxed);
    largest.push_back({record.own_bytes.load(std::memory_order_relaxed) + pending, &place});
    if (pending >= kSmallExchangeBytes && record.last_progress.load(std::memory_order_relaxed) < stalled_before) {
      stalled.push_back({pending, &place});
    }
  }
  std::make_heap(stalled.begin(), stalled.end());
  std::make_heap(largest.begin(), largest.end());
  // The next candidate of `heap` not already ended (as a stalled one, it
  // is also among the largest).
  const auto next = [](std::vector<Candidate>& heap) -> Place* {
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      Place* place = heap.back().place;
      heap.pop_back();
      if (!place->record->ending.load(std::memory_order_relaxed)) return place;
    }
    return nullptr;
  };
  while (over()) {
    Place* chosen = next(stalled);
    if (!chosen) chosen = next(largest);
    if (!chosen) return;  // every connection is already ending
    EndConnection(*chosen, /*for_room=*/true);
  }
}

}  // namespace helper::http
