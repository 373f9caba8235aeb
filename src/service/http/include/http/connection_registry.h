// Every open connection of the server, what each holds against the one
// memory ceiling of the service, and the choice of which connection ends
// when the service runs out of room: at the ceiling, or out of descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/account_shares.h"
#include "http/annotated_mutex.h"

namespace helper::http {

// What clients may make the service hold, all connections together: header
// bytes of requests being parsed, start bodies, responses queued and not yet
// sent, the connections themselves. A service built for tests may set a
// lower ceiling (HELPER_MEMORY_CEILING_BYTES).
inline constexpr std::size_t kDefaultMemoryCeilingBytes = std::size_t{256} << 20;

// A connection that holds kSmallExchangeBytes or more and has moved no
// octet for this long counts as moving nothing, whatever it moved before:
// kRequestStalledAfter when what it holds is mostly its requests (a client
// that sends a large request at once and then nothing), kStalledAfter when
// it is mostly an answer to send. Out of descriptors, an answer being read
// keeps its connection only while it moves at kMinProgressRate within
// kStalledAfter. Long enough for a reader at 64 KiB/s on loopback, whose
// window opens a 64 KiB segment at a time.
inline constexpr std::chrono::milliseconds kRequestStalledAfter{250};
inline constexpr std::chrono::milliseconds kStalledAfter{3000};

// A connection this new that holds less than kSmallExchangeBytes is not
// shed: its first request has hardly had the time to come.
inline constexpr std::chrono::milliseconds kNewcomerGrace{1000};

// A small request and its answer: below this, what a connection holds is
// not judged by whether it moves.
inline constexpr std::size_t kSmallExchangeBytes = 16 * 1024;

// Progress is the octets a connection moved, either way, over the last
// kProgressWindow to twice that (two windows are kept: the current and the
// one before).
inline constexpr std::chrono::milliseconds kProgressWindow{5000};

// Octets a second below which moving counts as no progress when choosing
// whom to evict for a descriptor: one octet of a head now and then, or an
// answer read one octet at a time, keeps no descriptor. A request answered
// is progress whatever its size.
inline constexpr std::uint64_t kMinProgressRate = 1024;

// Out of descriptors, the connection accepted last is not the one evicted
// while it has made no progress yet and is either this new or has its
// answer being written (its client may hold the answer before the write's
// completion is noted): the client that just got in is served instead of
// losing its place to the next one waiting. One connection at most, so
// an attacker gains nothing by it.
inline constexpr std::chrono::milliseconds kAdmissionGrace{10};

// How long an evicted connection may take to free its descriptor (an
// HTTP/2 one sends its GOAWAY first) before another is evicted.
inline constexpr std::chrono::milliseconds kEvictionPatience{1500};

// What every connection takes besides the objects that its owner counts:
// its place in the reactor, the operation it waits on, its strand, its
// record here.
inline constexpr std::size_t kConnectionOverheadBytes = 1024;

class ConnectionRegistry;

// The registry's record of one connection. Its owner writes the counts and
// times from whichever I/O worker runs it; the registry reads them under its
// lock when it chooses whom to end.
struct ConnectionRecord {
  std::atomic<std::size_t> own_bytes{0};      // the connection itself
  std::atomic<std::size_t> pending_bytes{0};  // unfinished requests and unsent responses
  // What it still has to send of shared bytes: counted once in the total
  // (SharedCharge), and for this connection when a victim is chosen.
  std::atomic<std::size_t> unsent_shared{0};
  // Octets moved either way: in the window begun at moved_since, and in
  // the window before it (steady clock, ns).
  std::atomic<std::int64_t> moved_since{0};
  std::atomic<std::uint64_t> moved_now{0};
  std::atomic<std::uint64_t> moved_before{0};
  std::atomic<std::int64_t> last_moved{0};     // the last octet moved either way
  std::int64_t registered = 0;                 // when it was accepted (set before it is shared)
  std::uint32_t account = 0;                   // its client's account (set before it is shared)
  std::atomic<std::int64_t> last_progress{0};  // the last request answered, or octets at kMinProgressRate
  std::atomic<int> work_taken{0};          // blocking work a thread has taken (a start being hashed)
  std::atomic<bool> answering{false};      // an answer is written and not all sent
  std::atomic<bool> says_goaway{false};    // HTTP/2: ends with a GOAWAY, so keeps its sending side
  std::atomic<bool> ending{false};         // chosen to end, shed or evicted
  // Its place among the registry's records; read and written only under
  // the registry's lock (which lives in another object, so the compiler
  // cannot check it here: the rest of what the registry keeps per
  // connection is in ConnectionRegistry::Place, where it can).
  std::size_t slot = 0;
};

// What the choice at the ceiling weighs of one connection, read from its
// record: plain figures, so that the order is a pure function.
struct ShedFigures {
  std::size_t held = 0;      // pending bytes and the unsent part of shared ones
  std::size_t fixed = 0;     // the connection itself (an HTTP/2 session, say)
  std::uint64_t moved = 0;   // octets moved in the progress window
  bool still = false;        // nothing moved for kRequestStalledAfter or kStalledAfter (by what it holds)
  bool newcomer = false;     // accepted within kNewcomerGrace
};

// How much a connection holds for the progress it makes: the higher, the
// sooner it is shed. What it holds and costs, over one plus the octets it
// moved; a connection that holds kSmallExchangeBytes or more and has been
// still counts as having moved none, and a newcomer holding less weighs
// nothing.
double ShedWeight(const ShedFigures& figures);

// What the choice of whom to evict for a descriptor weighs.
struct EvictionFigures {
  std::int64_t since_progress = 0;  // ns since its last progress
  bool answer_moving = false;       // an answer read at kMinProgressRate (progress within kStalledAfter)
  bool work_taken = false;          // a thread runs its blocking work
};

// True when `a` is evicted before `b`: a connection whose work a thread
// runs goes last; among the others, the one longest without progress.
// A connection whose answer is being read at kMinProgressRate is never
// evicted (see EvictIdlest).
bool EvictsBefore(const EvictionFigures& a, const EvictionFigures& b);

// One connection as the choice of whom to evict sees it.
struct EvictionCandidate {
  std::uint32_t account = 0;  // 0: no account
  bool spared = false;        // the client just admitted (kAdmissionGrace)
  EvictionFigures figures;
};

// Which of `candidates` (of `accounts` accounts, 0 being no account) to
// evict for a descriptor: of the account that keeps most (AccountToGiveUp),
// the first by EvictsBefore. A connection whose answer is read at
// kMinProgressRate is passed over while its account keeps no more than its
// equal share, and the spared one always; kNoneChosen when nothing is
// left to evict. Counts every candidate, spared or not, for its account.
std::size_t ConnectionToEvict(std::span<const EvictionCandidate> candidates, std::size_t accounts);

// The owner's handle on its record: counts its bytes, notes progress, and
// leaves the registry before the socket closes (the registry may end the
// socket by its native value until then). Move-only; leaves on destruction.
class ConnectionRegistration {
 public:
  ConnectionRegistration() = default;
  ConnectionRegistration(ConnectionRegistry* registry, std::shared_ptr<ConnectionRecord> record)
      : registry_(registry), record_(std::move(record)) {}
  ConnectionRegistration(ConnectionRegistration&& other) noexcept = default;
  ConnectionRegistration& operator=(ConnectionRegistration&& other) noexcept;
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  ~ConnectionRegistration() { Leave(); }

  // Bytes the connection keeps for unfinished requests and unsent
  // responses: added, removed, or set outright. Bytes that take the
  // service past its ceiling shed connections (possibly this one; it then
  // finds its socket ended).
  void AddPendingBytes(std::size_t bytes);
  void RemovePendingBytes(std::size_t bytes);
  void SetPendingBytes(std::size_t bytes);
  // What the connection's own objects take, apart from requests and
  // responses (kConnectionOverheadBytes is added).
  void SetOwnBytes(std::size_t bytes);

  // Octets written, or read: one call per write or read. Both count as
  // moved at the ceiling; only those written count as progress when
  // choosing whom to evict.
  void NoteMoved(std::size_t octets);
  void NoteReceived(std::size_t octets);
  // A request was answered (its answer all sent): progress, whatever its size.
  void NoteProgress();
  // What the connection still has to send of shared bytes.
  void SetUnsentShared(std::size_t bytes);
  // An answer is being sent: out of descriptors, it keeps its connection
  // only while read at kMinProgressRate.
  void SetAnswering(bool answering);
  // Counts blocking work of this connection while a thread runs it
  // (QueuedWork::CountTakenIn): such a connection is evicted last. Work
  // that waits for a thread counts for nothing.
  std::shared_ptr<std::atomic<int>> TakenWorkCount() const;

  // The connection ends with a GOAWAY: only its receiving side is ended
  // for it, and it sends the GOAWAY itself once its read ends.
  void SayGoawayWhenEnded();
  // True once the registry has chosen this connection to end (as opposed
  // to the client ending it).
  bool ending() const { return record_ && record_->ending.load(std::memory_order_acquire); }

  // Leaves the registry and gives back everything charged. Call before the
  // socket closes.
  void Leave();

  ConnectionRegistry* registry() const { return registry_; }
  // Its client's account (ConnectionRecord::account).
  std::uint32_t account() const { return record_ ? record_->account : 0; }

 private:
  void Count(std::size_t octets, bool sent);

  ConnectionRegistry* registry_ = nullptr;
  std::shared_ptr<ConnectionRecord> record_;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::size_t ceiling_bytes) : ceiling_(ceiling_bytes) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Records a connection just accepted on the socket `native`, whose
  // client is of the local `account` (platform::PeerAccount; none when its
  // socket was gone). Each account has an equal share of the ceiling and
  // of the descriptors: out of room, connections are ended from the
  // accounts over their share first (AccountToGiveUp), and within one
  // account by the rules below.
  ConnectionRegistration Register(std::intptr_t native, const std::optional<std::string>& account) EXCLUDES(lock_);

  // Bytes that many connections share (one immutable response body, say),
  // known by `key`: counted once against the ceiling however many keep
  // them, and charged to no connection when choosing which to shed. Each
  // AddSharedBytes is matched by one RemoveSharedBytes (see SharedCharge).
  void AddSharedBytes(const void* key, std::size_t bytes) EXCLUDES(lock_);
  void RemoveSharedBytes(const void* key, std::size_t bytes) EXCLUDES(lock_);

  // Out of descriptors: ends, of the account with the most connections,
  // the connection longest without progress (EvictsBefore), whatever it is doing, except one whose answer is read
  // at kMinProgressRate. kNone when every connection is such; kWaiting
  // while an earlier eviction has yet to free its descriptor (until the
  // next accept succeeds, or for kEvictionPatience at most).
  enum class Eviction { kStarted, kWaiting, kNone };
  Eviction EvictIdlest() EXCLUDES(lock_);
  // An accept succeeded: an eviction before it has done its work.
  void NoteAccepted() EXCLUDES(lock_);

  std::size_t ceiling() const { return ceiling_; }
  // More is counted than the ceiling, connections chosen to end included:
  // no time to take on a new response that can be refused.
  bool over_ceiling() const { return total_bytes_.load(std::memory_order_relaxed) > ceiling_; }
  // Everything counted against the ceiling.
  std::size_t total_bytes() const { return total_bytes_.load(std::memory_order_relaxed); }
  std::size_t connections() const EXCLUDES(lock_);

  static std::int64_t Now();

 private:
  friend class ConnectionRegistration;

  // What the registry keeps of each connection besides its record.
  struct Place {
    std::shared_ptr<ConnectionRecord> record;
    std::intptr_t native = -1;     // the socket
    std::size_t ending_bytes = 0;  // counted as freed once it was chosen to end
    bool shed_for_room = false;    // ended at the ceiling, not evicted
  };

  // Counts bytes against the ceiling (shedding past it), or stops counting them.
  void AddToTotal(std::size_t bytes) EXCLUDES(lock_);
  void SubtractFromTotal(std::size_t bytes);
  void ShedToCeiling() EXCLUDES(lock_);
  static ShedFigures ShedFiguresOf(const ConnectionRecord& record, std::int64_t now);
  void EndConnection(Place& place, bool for_room) REQUIRES(lock_);
  void Unregister(ConnectionRecord& record) EXCLUDES(lock_);
  std::uint32_t AccountIndex(const std::optional<std::string>& account) REQUIRES(lock_);

  const std::size_t ceiling_;
  std::atomic<std::size_t> total_bytes_{0};
  // Bytes of connections already chosen to end and not yet gone: counted
  // as freed, so one overshoot does not end a connection per charge.
  std::atomic<std::size_t> ending_bytes_{0};
  mutable AnnotatedMutex lock_;
  std::vector<Place> places_ GUARDED_BY(lock_);
  std::size_t shed_count_ GUARDED_BY(lock_) = 0;  // connections shed at the ceiling and not yet gone
  std::unordered_map<const void*, std::size_t> shared_holders_ GUARDED_BY(lock_);
  std::int64_t eviction_started_ GUARDED_BY(lock_) = 0;  // of the eviction not yet followed by an accept
  std::weak_ptr<ConnectionRecord> newest_ GUARDED_BY(lock_);  // the connection accepted last
  // Each account seen, by its key, and its index (from 1: 0 is no
  // account). As many as there are local accounts that connected.
  std::unordered_map<std::string, std::uint32_t> accounts_ GUARDED_BY(lock_);
};

// One hold on shared bytes, released when it goes. Move-only.
class SharedCharge {
 public:
  SharedCharge() = default;
  SharedCharge(ConnectionRegistry* registry, const void* key, std::size_t bytes)
      : registry_(registry), key_(key), bytes_(bytes) {
    if (registry_) registry_->AddSharedBytes(key_, bytes_);
  }
  SharedCharge(SharedCharge&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), key_(other.key_), bytes_(other.bytes_) {}
  SharedCharge& operator=(SharedCharge&& other) noexcept {
    if (this != &other) {
      Reset();
      registry_ = std::exchange(other.registry_, nullptr);
      key_ = other.key_;
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~SharedCharge() { Reset(); }
  void Reset() {
    if (registry_) std::exchange(registry_, nullptr)->RemoveSharedBytes(key_, bytes_);
  }

 private:
  ConnectionRegistry* registry_ = nullptr;
  const void* key_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace helper::http
