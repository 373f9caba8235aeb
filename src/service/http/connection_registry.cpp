#include "http/connection_registry.h"

#include <algorithm>
#include <utility>

#include "platform/process_setup.h"
#include "platform/socket_interrupt.h"

namespace helper::http {

std::int64_t ConnectionRegistry::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ConnectionRegistration& ConnectionRegistration::operator=(ConnectionRegistration&& other) noexcept {
  if (this != &other) {
    Leave();
    registry_ = std::exchange(other.registry_, nullptr);
    record_ = std::move(other.record_);
  }
  return *this;
}

void ConnectionRegistration::Charge(std::size_t bytes) {
  if (!record_ || bytes == 0) return;
  record_->pending.fetch_add(bytes, std::memory_order_relaxed);
  registry_->Add(bytes);
}

void ConnectionRegistration::Release(std::size_t bytes) {
  if (!record_ || bytes == 0) return;
  record_->pending.fetch_sub(bytes, std::memory_order_relaxed);
  registry_->Subtract(bytes);
}

void ConnectionRegistration::Hold(std::size_t bytes) {
  if (!record_) return;
  const std::size_t now = record_->pending.load(std::memory_order_relaxed);
  if (bytes > now) Charge(bytes - now);
  if (bytes < now) Release(now - bytes);
}

void ConnectionRegistration::SetBase(std::size_t bytes) {
  if (!record_) return;
  bytes += kConnectionOverheadBytes;
  const std::size_t before = record_->base.exchange(bytes, std::memory_order_relaxed);
  if (bytes > before) registry_->Add(bytes - before);
  if (bytes < before) registry_->Subtract(before - bytes);
}

void ConnectionRegistration::NoteArrival() {
  if (!record_) return;
  record_->last_arrival.store(ConnectionRegistry::Now(), std::memory_order_relaxed);
}

void ConnectionRegistration::NoteProgress() {
  if (record_) record_->last_progress.store(ConnectionRegistry::Now(), std::memory_order_relaxed);
}

void ConnectionRegistration::SayGoawayWhenEnded() {
  if (record_) record_->says_goaway.store(true, std::memory_order_relaxed);
}

void ConnectionRegistration::SetHandlerRunning(bool running) {
  if (record_) record_->handler_running.store(running, std::memory_order_relaxed);
}

void ConnectionRegistration::SetAnswering(bool answering) {
  if (record_) record_->answering.store(answering, std::memory_order_relaxed);
}

void ConnectionRegistration::Leave() {
  if (!record_) return;
  registry_->Remove(*record_);
  registry_->Subtract(record_->base.load(std::memory_order_relaxed) +
                      record_->pending.load(std::memory_order_relaxed));
  record_.reset();
}

ConnectionRegistration ConnectionRegistry::Register(std::intptr_t native) {
  auto record = std::make_shared<ConnectionRecord>();
  record->native = native;
  record->base.store(kConnectionOverheadBytes, std::memory_order_relaxed);
  Add(kConnectionOverheadBytes);
  const std::int64_t now = Now();
  record->last_arrival.store(now, std::memory_order_relaxed);
  record->last_progress.store(now, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    record->slot = records_.size();
    records_.push_back(record);
  }
  return ConnectionRegistration(this, std::move(record));
}

void ConnectionRegistry::Remove(ConnectionRecord& record) {
  std::unique_lock<std::mutex> guard(lock_);
  if (record.native == -1) return;
  record.native = -1;
  ending_bytes_.fetch_sub(record.ending_bytes, std::memory_order_relaxed);
  const bool last_to_end = record.shed_for_room && --shed_count_ == 0;
  // The last record takes the leaving one's slot.
  const std::size_t slot = record.slot;
  records_[slot] = std::move(records_.back());
  records_[slot]->slot = slot;
  records_.pop_back();
  guard.unlock();
  // What the connections shed at the ceiling held lies in holes among what
  // the others hold; it goes back to the system once they are all gone.
  if (last_to_end) platform::ReturnFreedMemory();
}

std::size_t ConnectionRegistry::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.size();
}

void ConnectionRegistry::ChargeShared(const void* key, std::size_t bytes) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    first = ++shared_holders_[key] == 1;
  }
  if (first) Add(bytes);
}

void ConnectionRegistry::ReleaseShared(const void* key, std::size_t bytes) {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = shared_holders_.find(key);
    if (it == shared_holders_.end()) return;
    last = --it->second == 0;
    if (last) shared_holders_.erase(it);
  }
  if (last) Subtract(bytes);
}

void ConnectionRegistry::Add(std::size_t bytes) {
  const std::size_t held = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (held > ceiling_ + ending_bytes_.load(std::memory_order_relaxed)) ShedToCeiling();
}

void ConnectionRegistry::Subtract(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

// Ends connections until what is left is under the ceiling: first the
// connection not reading (no progress for kStalledAfter) that holds the
// most unfinished and unsent bytes, kSmallExchangeBytes at least; else the
// one that holds the most, counting the connection itself (an HTTP/2
// session weighs more than a small request under way). Shared bytes count
// for none.
void ConnectionRegistry::ShedToCeiling() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::int64_t stalled_before = Now() - std::chrono::nanoseconds(kStalledAfter).count();
  while (held_.load(std::memory_order_relaxed) > ceiling_ + ending_bytes_.load(std::memory_order_relaxed)) {
    ConnectionRecord* stalled = nullptr;
    ConnectionRecord* largest = nullptr;
    std::size_t stalled_bytes = 0;
    std::size_t largest_bytes = 0;
    for (const auto& record : records_) {
      if (record->ending.load(std::memory_order_relaxed)) continue;
      const std::size_t bytes =
          record->base.load(std::memory_order_relaxed) + record->pending.load(std::memory_order_relaxed);
      if (!largest || bytes > largest_bytes) {
        largest = record.get();
        largest_bytes = bytes;
      }
      const std::size_t pending = record->pending.load(std::memory_order_relaxed);
      if (pending >= kSmallExchangeBytes && pending > stalled_bytes &&
          record->last_progress.load(std::memory_order_relaxed) < stalled_before) {
        stalled = record.get();
        stalled_bytes = pending;
      }
    }
    ConnectionRecord* chosen = stalled ? stalled : largest;
    if (!chosen) return;  // every connection is already ending
    EndLocked(*chosen, /*for_room=*/true);
  }
}

void ConnectionRegistry::NoteAccepted() {
  std::lock_guard<std::mutex> guard(lock_);
  eviction_started_ = 0;
}

ConnectionRegistry::Eviction ConnectionRegistry::EvictIdlest() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::int64_t now = Now();
  if (eviction_started_ != 0 && now - eviction_started_ < std::chrono::nanoseconds(kEvictionPatience).count()) {
    return Eviction::kWaiting;
  }
  const std::int64_t stalled_before = now - std::chrono::nanoseconds(kStalledAfter).count();
  ConnectionRecord* idlest = nullptr;
  for (const auto& record : records_) {
    if (record->ending.load(std::memory_order_relaxed) || record->handler_running.load(std::memory_order_relaxed)) {
      continue;
    }
    // An answer nobody reads keeps no descriptor.
    if (record->answering.load(std::memory_order_relaxed) &&
        record->last_progress.load(std::memory_order_relaxed) >= stalled_before) {
      continue;
    }
    if (!idlest || record->last_arrival.load(std::memory_order_relaxed) <
                       idlest->last_arrival.load(std::memory_order_relaxed)) {
      idlest = record.get();
    }
  }
  if (!idlest) return Eviction::kNone;
  eviction_started_ = now;
  EndLocked(*idlest, /*for_room=*/false);
  return Eviction::kStarted;
}

// Marks the record and ends its socket: its owner's waiting operations
// complete, and it closes. An HTTP/2 connection keeps its sending side for
// a GOAWAY (it always has a read waiting, so it learns of the end at once).
void ConnectionRegistry::EndLocked(ConnectionRecord& record, bool for_room) {
  record.ending.store(true, std::memory_order_release);
  record.shed_for_room = for_room;
  if (for_room) ++shed_count_;
  record.ending_bytes = record.base.load(std::memory_order_relaxed) + record.pending.load(std::memory_order_relaxed);
  ending_bytes_.fetch_add(record.ending_bytes, std::memory_order_relaxed);
  platform::InterruptSocket(record.native,
                            record.says_goaway.load(std::memory_order_relaxed) ? platform::SocketInterrupt::kReceive
                                                                               : platform::SocketInterrupt::kBoth);
}

}  // namespace helper::http
