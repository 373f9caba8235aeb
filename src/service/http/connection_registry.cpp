#include "http/connection_registry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/process_setup.h"
#include "platform/socket_interrupt.h"

namespace helper::http {
namespace {

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

std::size_t Load(const std::atomic<std::size_t>& value) { return value.load(std::memory_order_relaxed); }

std::size_t TotalOf(const ConnectionRecord& record) { return Load(record.own_bytes) + Load(record.pending_bytes); }

}  // namespace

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

void ConnectionRegistration::AddPendingBytes(std::size_t bytes) {
  if (!record_ || bytes == 0) return;
  record_->pending_bytes.fetch_add(bytes, std::memory_order_relaxed);
  registry_->AddToTotal(bytes);
}

void ConnectionRegistration::RemovePendingBytes(std::size_t bytes) {
  if (!record_ || bytes == 0) return;
  record_->pending_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  registry_->SubtractFromTotal(bytes);
}

void ConnectionRegistration::SetPendingBytes(std::size_t bytes) {
  if (!record_) return;
  const std::size_t now = Load(record_->pending_bytes);
  if (bytes > now) AddPendingBytes(bytes - now);
  if (bytes < now) RemovePendingBytes(now - bytes);
}

void ConnectionRegistration::SetOwnBytes(std::size_t bytes) {
  if (!record_) return;
  bytes += kConnectionOverheadBytes;
  const std::size_t before = record_->own_bytes.exchange(bytes, std::memory_order_relaxed);
  if (bytes > before) registry_->AddToTotal(bytes - before);
  if (bytes < before) registry_->SubtractFromTotal(before - bytes);
}

void ConnectionRegistration::NoteMoved(std::size_t octets) { Count(octets, /*sent=*/true); }

void ConnectionRegistration::NoteReceived(std::size_t octets) { Count(octets, /*sent=*/false); }

// One clock read per read or write. Only the owner writes these (one
// operation at a time, or on its strand), so plain loads and stores do.
void ConnectionRegistration::Count(std::size_t octets, bool sent) {
  if (!record_ || octets == 0) return;
  ConnectionRecord& record = *record_;
  const std::int64_t now = ConnectionRegistry::Now();
  constexpr std::int64_t kWindow = std::chrono::nanoseconds(kProgressWindow).count();
  std::int64_t since = record.moved_since.load(std::memory_order_relaxed);
  std::uint64_t moved = record.moved_now.load(std::memory_order_relaxed);
  if (now - since >= kWindow) {
    record.moved_before.store(now - since < 2 * kWindow ? moved : 0, std::memory_order_relaxed);
    since = now;
    moved = 0;
    record.moved_since.store(now, std::memory_order_relaxed);
  }
  moved += octets;
  record.moved_now.store(moved, std::memory_order_relaxed);
  record.last_moved.store(now, std::memory_order_relaxed);
  // Octets received answer nothing by themselves (a head that never ends,
  // DATA after an early answer): progress is what is sent, at
  // kMinProgressRate over the window so far and over one second at least,
  // and a request answered (NoteProgress).
  if (!sent) return;
  constexpr std::int64_t kSecond = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  const auto span = static_cast<std::uint64_t>(std::max(now - since, kSecond));
  if (moved * static_cast<std::uint64_t>(kSecond) >= kMinProgressRate * span) {
    record.last_progress.store(now, std::memory_order_relaxed);
  }
}

void ConnectionRegistration::NoteProgress() {
  if (record_) record_->last_progress.store(ConnectionRegistry::Now(), std::memory_order_relaxed);
}

void ConnectionRegistration::SetUnsentShared(std::size_t bytes) {
  if (record_) record_->unsent_shared.store(bytes, std::memory_order_relaxed);
}

void ConnectionRegistration::SayGoawayWhenEnded() {
  if (record_) record_->says_goaway.store(true, std::memory_order_relaxed);
}

void ConnectionRegistration::SetAnswering(bool answering) {
  if (record_) record_->answering.store(answering, std::memory_order_relaxed);
}

std::shared_ptr<std::atomic<int>> ConnectionRegistration::TakenWorkCount() const {
  if (!record_) return nullptr;
  return std::shared_ptr<std::atomic<int>>(record_, &record_->work_taken);
}

void ConnectionRegistration::Leave() {
  if (!record_) return;
  registry_->Unregister(*record_);
  registry_->SubtractFromTotal(TotalOf(*record_));
  record_.reset();
}

std::uint32_t ConnectionRegistry::AccountIndex(const std::optional<std::string>& account) {
  if (!account) return 0;
  const auto next = static_cast<std::uint32_t>(accounts_.size() + 1);
  return accounts_.try_emplace(*account, next).first->second;
}

ConnectionRegistration ConnectionRegistry::Register(std::intptr_t native, const std::optional<std::string>& account) {
  auto record = std::make_shared<ConnectionRecord>();
  record->own_bytes.store(kConnectionOverheadBytes, std::memory_order_relaxed);
  AddToTotal(kConnectionOverheadBytes);
  const std::int64_t now = Now();
  record->registered = now;
  record->moved_since.store(now, std::memory_order_relaxed);
  record->last_moved.store(now, std::memory_order_relaxed);
  // Until its first answer, a connection counts as a window without
  // progress from the moment it came: many connections opened at once
  // never look fresher than a client between two requests.
  record->last_progress.store(now - std::chrono::nanoseconds(kProgressWindow).count(), std::memory_order_relaxed);
  {
    MutexLock guard(lock_);
    record->account = AccountIndex(account);
    record->slot = places_.size();
    places_.push_back(Place{record, native});
    newest_ = record;
  }
  return ConnectionRegistration(this, std::move(record));
}

void ConnectionRegistry::Unregister(ConnectionRecord& record) {
  MutexLock guard(lock_);
  if (record.slot == kNoSlot) return;
  const std::size_t slot = std::exchange(record.slot, kNoSlot);
  ending_bytes_.fetch_sub(places_[slot].ending_bytes, std::memory_order_relaxed);
  const bool last_to_end = places_[slot].shed_for_room && --shed_count_ == 0;
  // The last place takes the leaving one's slot.
  places_[slot] = std::move(places_.back());
  places_[slot].record->slot = slot;
  places_.pop_back();
  guard.Unlock();
  // What the connections shed at the ceiling held lies in holes among what
  // the others hold; it goes back to the system once they are all gone.
  if (last_to_end) platform::ReturnFreedMemory();
}

std::size_t ConnectionRegistry::connections() const {
  MutexLock guard(lock_);
  return places_.size();
}

void ConnectionRegistry::AddSharedBytes(const void* key, std::size_t bytes) {
  bool first = false;
  {
    MutexLock guard(lock_);
    first = ++shared_holders_[key] == 1;
  }
  if (first) AddToTotal(bytes);
}

void ConnectionRegistry::RemoveSharedBytes(const void* key, std::size_t bytes) {
  bool last = false;
  {
    MutexLock guard(lock_);
    auto it = shared_holders_.find(key);
    if (it == shared_holders_.end()) return;
    last = --it->second == 0;
    if (last) shared_holders_.erase(it);
  }
  if (last) SubtractFromTotal(bytes);
}

void ConnectionRegistry::AddToTotal(std::size_t bytes) {
  const std::size_t total = total_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (total > ceiling_ + Load(ending_bytes_)) ShedToCeiling();
}

void ConnectionRegistry::SubtractFromTotal(std::size_t bytes) {
  total_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void ConnectionRegistry::NoteAccepted() {
  MutexLock guard(lock_);
  eviction_started_ = 0;
}

// Marks the connection and ends its socket: its owner's waiting operations
// complete, and it closes. An HTTP/2 connection keeps its sending side for
// a GOAWAY (it always has a read waiting, so it learns of the end at once).
void ConnectionRegistry::EndConnection(Place& place, bool for_room) {
  ConnectionRecord& record = *place.record;
  record.ending.store(true, std::memory_order_release);
  place.shed_for_room = for_room;
  if (for_room) ++shed_count_;
  // What it still has to send of shared bytes is freed too when it holds
  // the last reference (a snapshot of its own): counted as freed, so that
  // one such connection ended is not followed by another for the same bytes.
  place.ending_bytes = TotalOf(record) + Load(record.unsent_shared);
  ending_bytes_.fetch_add(place.ending_bytes, std::memory_order_relaxed);
  platform::InterruptSocket(place.native, record.says_goaway.load(std::memory_order_relaxed)
                                              ? platform::SocketInterrupt::kReceive
                                              : platform::SocketInterrupt::kBoth);
}

}  // namespace helper::http
