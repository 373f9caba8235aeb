// Whom the registry ends: at the memory ceiling, and out of descriptors.
// Each connection is one end of a socket pair; the registry ends the chosen
// one's socket, which its peer then reads as the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_registry.h"

namespace {

using helper::http::ConnectionRegistration;
using helper::http::ConnectionRegistry;
using helper::http::kConnectionOverheadBytes;
using helper::http::kStalledAfter;

constexpr std::size_t kCeiling = 1 << 20;

struct FakeConnection {
  int own = -1;
  int peer = -1;
  ConnectionRegistration registration;

  // Of one account, unless another is named (or none: its client's
  // socket was gone).
  explicit FakeConnection(ConnectionRegistry& registry, std::optional<std::string> account = "1000") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    own = fds[0];
    peer = fds[1];
    registration = registry.Register(own, account);
  }
  ~FakeConnection() {
    registration.Leave();
    ::close(own);
    ::close(peer);
  }
  // The registry ended this connection's socket (as a connection would see
  // it: its next read ends), and marked it.
  bool Ended() {
    char octet;
    return registration.ending() && ::recv(own, &octet, 1, MSG_DONTWAIT) == 0;
  }
};

void WaitPastStall() { std::this_thread::sleep_for(kStalledAfter + std::chrono::milliseconds(100)); }

TEST(ConnectionRegistry, ShedsTheStalledConnectionHoldingMostBeforeALargerOneThatReads) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection stalled(registry), small_stalled(registry), reading(registry), charging(registry);
  stalled.registration.AddPendingBytes(200 * 1024);
  small_stalled.registration.AddPendingBytes(2 * 1024);  // a small request the service is slow to read
  reading.registration.AddPendingBytes(300 * 1024);
  reading.registration.SetAnswering(true);  // what it holds is its answer
  WaitPastStall();
  reading.registration.NoteMoved(64 * 1024);
  charging.registration.NoteMoved(64 * 1024);
  charging.registration.SetAnswering(true);
  charging.registration.AddPendingBytes(600 * 1024);  // past the ceiling

  EXPECT_TRUE(stalled.Ended());
  EXPECT_FALSE(small_stalled.Ended());
  EXPECT_FALSE(reading.Ended());
  EXPECT_FALSE(charging.Ended());
}

TEST(ConnectionRegistry, WithEveryConnectionReadingShedsTheOneHoldingMost) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection small(registry), large(registry), charging(registry);
  small.registration.AddPendingBytes(4 * 1024);
  large.registration.AddPendingBytes(700 * 1024);
  charging.registration.AddPendingBytes(400 * 1024);  // past the ceiling

  EXPECT_TRUE(large.Ended());
  EXPECT_FALSE(small.Ended());
  EXPECT_FALSE(charging.Ended());
  // The bytes of the one chosen count as freed: no further connection goes
  // for the same overshoot.
  charging.registration.AddPendingBytes(1024);
  EXPECT_FALSE(small.Ended());
  EXPECT_FALSE(charging.Ended());
}

// One charge far past the ceiling ends several connections at once, in
// order: the stalled ones holding most first, then the largest of the rest
// (here the charging one itself), and no more than it takes.
TEST(ConnectionRegistry, OneLargeOvershootShedsStalledConnectionsFirstThenTheLargest) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection stalled_more(registry), stalled_less(registry), reading_large(registry), reading_small(registry),
      charging(registry);
  stalled_more.registration.AddPendingBytes(300 * 1024);
  stalled_less.registration.AddPendingBytes(200 * 1024);
  WaitPastStall();
  reading_large.registration.NoteMoved(64 * 1024);
  reading_small.registration.NoteMoved(64 * 1024);
  charging.registration.NoteMoved(64 * 1024);
  reading_large.registration.AddPendingBytes(400 * 1024);
  reading_small.registration.AddPendingBytes(50 * 1024);
  reading_large.registration.SetAnswering(true);  // what they hold are their answers
  reading_small.registration.SetAnswering(true);
  charging.registration.SetAnswering(true);
  charging.registration.AddPendingBytes(700 * 1024);  // 1,650 KiB against a ceiling of 1,024

  EXPECT_TRUE(stalled_more.Ended());
  EXPECT_TRUE(stalled_less.Ended());
  EXPECT_TRUE(charging.Ended());
  EXPECT_FALSE(reading_large.Ended());
  EXPECT_FALSE(reading_small.Ended());
}

TEST(ConnectionRegistry, SharedBytesCountOnceAndForNobody) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection holder(registry), other(registry);
  const std::size_t before = registry.total_bytes();
  const std::string snapshot(1000, 'x');
  {
    helper::http::SharedCharge first(&registry, &snapshot, 600 * 1024);
    helper::http::SharedCharge second(&registry, &snapshot, 600 * 1024);
    EXPECT_EQ(registry.total_bytes(), before + 600 * 1024);
    holder.registration.AddPendingBytes(100 * 1024);
    other.registration.AddPendingBytes(350 * 1024);  // past the ceiling with the shared bytes
    EXPECT_TRUE(other.Ended());  // it holds the most of its own
    EXPECT_FALSE(holder.Ended());
  }
  EXPECT_EQ(registry.total_bytes(), before + 450 * 1024);
}

TEST(ConnectionRegistry, EvictsTheConnectionLongestWithoutProgressWhateverItDoes) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection hashing(registry), answer_read(registry), answer_stalled(registry), idle(registry),
      trickling(registry), queued(registry), recent(registry);
  hashing.registration.TakenWorkCount()->fetch_add(1);  // a thread runs its start
  answer_read.registration.SetAnswering(true);
  answer_stalled.registration.SetAnswering(true);
  WaitPastStall();
  answer_read.registration.NoteMoved(64 * 1024);  // its client reads the answer
  for (int i = 0; i < 5; ++i) trickling.registration.NoteReceived(1);  // an octet of a head now and then
  queued.registration.NoteReceived(64 * 1024);  // its start came just now, and waits for a thread
  recent.registration.NoteProgress();  // a request answered just now

  // Longest without progress: the connection whose answer nobody reads
  // (registered first), then the idle one, then the one trickling a head.
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(answer_stalled.Ended());
  // Until an accept succeeds, the evicted descriptor is awaited, not another.
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kWaiting);
  for (FakeConnection* next : {&idle, &trickling, &queued, &recent, &hashing}) {
    registry.NoteAccepted();
    EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
    EXPECT_TRUE(next->Ended());
  }
  registry.NoteAccepted();
  // Left: an answer being read.
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kNone);
  EXPECT_FALSE(answer_read.Ended());
}

// Octets a client sends answer nothing by themselves: a head sent at 1,100
// octets a second that never ends is no progress, and goes before a client
// between two requests.
TEST(ConnectionRegistry, OctetsReceivedAreNoProgress) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection between(registry), sending(registry);
  between.registration.NoteProgress();
  for (int i = 0; i < 3; ++i) sending.registration.NoteReceived(1100);
  FakeConnection newest(registry);
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(sending.Ended());
  EXPECT_FALSE(between.Ended());
}

// Out of descriptors, the client just accepted in an evicted one's place
// is not evicted for the next one waiting while its first request is read
// or its answer written; once kAdmissionGrace is over with nothing under
// way, it is evicted like any other.
TEST(ConnectionRegistry, TheClientJustAdmittedIsNotEvictedForTheNextOne) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection first(registry), second(registry);
  first.registration.NoteProgress();  // answered a moment ago
  second.registration.NoteProgress();
  registry.NoteAccepted();
  FakeConnection admitted(registry);  // its request is not read yet
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(first.Ended());
  EXPECT_FALSE(admitted.Ended());

  // Past the grace, its answer written but the write's completion not yet
  // noted: still spared.
  admitted.registration.SetAnswering(true);
  std::this_thread::sleep_for(helper::http::kAdmissionGrace + std::chrono::milliseconds(20));
  registry.NoteAccepted();
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(second.Ended());
  EXPECT_FALSE(admitted.Ended());
}

TEST(ConnectionRegistry, TheClientAdmittedLastIsEvictedOnceItHasDoneNothingForTheGrace) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection served(registry);
  registry.NoteAccepted();
  FakeConnection silent(registry);  // sends nothing
  served.registration.NoteProgress();
  std::this_thread::sleep_for(helper::http::kAdmissionGrace + std::chrono::milliseconds(20));
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(silent.Ended());
  EXPECT_FALSE(served.Ended());
}

// At the ceiling, the account holding most gives up its connections first,
// however much more one connection of another account holds for the
// progress it makes; and a connection of no account goes before them all.
TEST(ConnectionRegistry, ShedsFromTheAccountHoldingMostThenByWeightWithinIt) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection gone(registry, std::nullopt), reader(registry, "0"), still(registry, "0");
  std::vector<std::unique_ptr<FakeConnection>> many;
  for (int i = 0; i < 8; ++i) many.push_back(std::make_unique<FakeConnection>(registry, "65534"));
  reader.registration.SetAnswering(true);
  reader.registration.AddPendingBytes(250 * 1024);
  still.registration.AddPendingBytes(100 * 1024);  // stalled, a heavy weight
  for (auto& connection : many) connection->registration.AddPendingBytes(60 * 1024);  // 480 KiB
  EXPECT_FALSE(gone.Ended());
  // 1,030 KiB and the connections themselves: past the ceiling.
  many.back()->registration.AddPendingBytes(200 * 1024);
  EXPECT_TRUE(gone.Ended());
  int shed = 0;
  for (auto& connection : many) shed += connection->Ended() ? 1 : 0;
  EXPECT_GE(shed, 1);
  EXPECT_FALSE(reader.Ended());
  EXPECT_FALSE(still.Ended());
}

// Out of descriptors, the account with most connections loses one first,
// even its newest while another account's connection has long been idle.
TEST(ConnectionRegistry, EvictsFromTheAccountWithMostConnections) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection idle(registry, "0");
  std::vector<std::unique_ptr<FakeConnection>> many;
  for (int i = 0; i < 3; ++i) many.push_back(std::make_unique<FakeConnection>(registry, "65534"));
  for (auto& connection : many) connection->registration.NoteProgress();
  FakeConnection newest(registry, "1");  // spared for its admission
  for (int i = 0; i < 2; ++i) {
    registry.NoteAccepted();
    EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  }
  EXPECT_FALSE(idle.Ended());
  EXPECT_FALSE(newest.Ended());
  EXPECT_EQ(std::count_if(many.begin(), many.end(), [](auto& c) { return c->Ended(); }), 2);
}

TEST(ConnectionRegistry, EvictsAConnectionOfNoAccountFirst) {
  ConnectionRegistry registry(kCeiling);
  FakeConnection idle(registry, "0"), idle_too(registry, "0");
  FakeConnection gone(registry, std::nullopt);
  gone.registration.NoteProgress();
  std::this_thread::sleep_for(helper::http::kAdmissionGrace + std::chrono::milliseconds(20));
  EXPECT_EQ(registry.EvictIdlest(), ConnectionRegistry::Eviction::kStarted);
  EXPECT_TRUE(gone.Ended());
  EXPECT_FALSE(idle.Ended());
}

TEST(ConnectionRegistry, GivesBackEverythingAConnectionHeldWhenItLeaves) {
  ConnectionRegistry registry(kCeiling);
  const std::size_t before = registry.total_bytes();
  {
    FakeConnection connection(registry);
    connection.registration.SetOwnBytes(512);
    connection.registration.AddPendingBytes(10000);
    connection.registration.SetPendingBytes(7000);
    EXPECT_EQ(registry.total_bytes(), before + kConnectionOverheadBytes + 512 + 7000);
    EXPECT_EQ(registry.connections(), 1u);
  }
  EXPECT_EQ(registry.total_bytes(), before);
  EXPECT_EQ(registry.connections(), 0u);
}

}  // namespace
