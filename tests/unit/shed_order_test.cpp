// The order in which connections go when the service runs out of room: at
// the memory ceiling (ShedWeight) and out of descriptors (EvictsBefore),
// over the figures that clients of each kind show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http/account_shares.h"
#include "http/connection_registry.h"

namespace helper::http {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kHttp1Fixed = 1400;       // an HTTP/1 connection and its record
constexpr std::size_t kHttp2Fixed = 12 * KiB;   // an HTTP/2 connection and its session
constexpr std::uint64_t kWindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(kProgressWindow).count();

struct ShedCase {
  std::string name;
  ShedFigures figures;
};

// First to go first. Attackers hold what they can and move nothing; the
// legitimate clients read their answers or wait between requests.
// Figures: held, fixed, octets moved in the window, still, newcomer.
const std::vector<ShedCase> kShedOrder = {
    {"holds a 6.5 MB logs snapshot and reads nothing", {6500 * KiB, kHttp1Fixed, 150 * KiB, true, false}},
    {"sent a 1 MB start at once, waits for a thread", {1000 * KiB, kHttp1Fixed, 1000 * KiB, true, false}},
    {"holds an unfinished 397 KB head", {397 * KiB, kHttp1Fixed, 397 * KiB, true, false}},
    {"asked for a 6.3 MB snapshot just now and reads nothing", {6300 * KiB, kHttp1Fixed, 45, false, true}},
    {"HTTP/2 header block never ended (25 octets)", {700, kHttp2Fixed, 0, true, false}},
    {"idle HTTP/2 connection that never asked", {0, kHttp2Fixed, 0, true, false}},
    {"idle HTTP/1 connection that never asked", {0, kHttp1Fixed, 0, true, false}},
    {"HTTP/2 header block never ended, just now", {700, kHttp2Fixed, 60, false, false}},
    {"legitimate /logs reader at 64 KiB/s", {6 * MiB, kHttp1Fixed, 64 * KiB * kWindowSeconds, false, false}},
    {"legitimate HTTP/2 client, a request a second, between two",
     {1 * KiB, kHttp2Fixed, 140 * kWindowSeconds, true, false}},
    {"legitimate HTTP/1.1 client, a request a second, between two",
     {0, kHttp1Fixed, 100 * kWindowSeconds, true, false}},
    {"HTTP/2 client that just read a 6.5 MB answer", {0, kHttp2Fixed, 6500 * KiB, true, false}},
    {"a new connection, its request on its way", {2 * KiB, kHttp1Fixed, 40, false, true}},
};

TEST(ShedOrder, TheConnectionHoldingMostForLeastProgressGoesFirst) {
  std::vector<ShedCase> sorted = kShedOrder;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ShedCase& a, const ShedCase& b) {
    return ShedWeight(a.figures) > ShedWeight(b.figures);
  });
  std::vector<std::string> expected, got;
  for (const auto& c : kShedOrder) expected.push_back(c.name);
  for (const auto& c : sorted) got.push_back(c.name + " (" + std::to_string(ShedWeight(c.figures)) + ")");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << "at " << i;
  }
}

// A connection holding a large exchange it does not move counts as still,
// whatever it moved before; one holding a small exchange is not judged so.
TEST(ShedOrder, StillnessCountsOnlyForWhatIsLarge) {
  const ShedFigures large_still{kSmallExchangeBytes, 0, 1 * MiB, true, false};
  const ShedFigures small_still{kSmallExchangeBytes - 1, 0, 1 * MiB, true, false};
  EXPECT_EQ(ShedWeight(large_still), static_cast<double>(kSmallExchangeBytes));
  EXPECT_LT(ShedWeight(small_still), 1.0);
}

struct EvictionCase {
  std::string name;
  EvictionFigures figures;
};

constexpr std::int64_t Seconds(double s) { return static_cast<std::int64_t>(s * 1e9); }

// First to go first; an answer read at kMinProgressRate is never chosen
// (the registry skips it), so it is not here.
const std::vector<EvictionCase> kEvictionOrder = {
    {"trickles a head, an octet every 0.2 s, since it came", {Seconds(60), false, false}},
    {"reads an answer an octet every 0.7 s", {Seconds(50), false, false}},
    {"idle, never asked", {Seconds(40), false, false}},
    {"a start waiting for a thread", {Seconds(3), false, false}},
    {"legitimate keep-alive client between requests", {Seconds(0.8), false, false}},
    {"a start being hashed", {Seconds(90), false, true}},
};

TEST(EvictionOrder, TheConnectionLongestWithoutProgressGoesFirstAndAStartBeingHashedLast) {
  std::vector<EvictionCase> sorted = kEvictionOrder;
  std::stable_sort(sorted.begin(), sorted.end(), [](const EvictionCase& a, const EvictionCase& b) {
    return EvictsBefore(a.figures, b.figures);
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].name, kEvictionOrder[i].name) << "at " << i;
}

struct AccountCase {
  std::string name;
  std::vector<AccountUse> accounts;
  std::size_t gives_up;
};

// Which account gives up a connection next, at the ceiling (bytes) or out
// of descriptors (connections). Figures: of no account, what it uses.
const std::vector<AccountCase> kAccountCases = {
    {"one account alone gives up its own", {{true, 0}, {false, 5}}, 1},
    {"the account over its equal share, not the one within",
     {{true, 0}, {false, 3 * KiB}, {false, 29 * MiB}}, 2},
    {"a burst of new connections shares its one account's share", {{true, 0}, {false, 3}, {false, 2800}}, 2},
    {"the legitimate account holding most of its share is still within it", {{true, 0}, {false, 15 * MiB}, {false, 17 * MiB}}, 2},
    {"no account goes first, however little it holds", {{true, 1}, {false, 3}, {false, 2800}}, 0},
    {"an account that has nothing left to end is passed over", {{true, 0}, {false, 0}, {false, 1}}, 2},
    {"a tie goes to the account seen first", {{true, 0}, {false, 7}, {false, 7}}, 1},
    {"nothing to end", {{true, 0}, {false, 0}}, kNoneChosen},
};

TEST(AccountShares, TheAccountFurthestOverItsEqualShareGivesUpFirst) {
  for (const AccountCase& c : kAccountCases) EXPECT_EQ(AccountToGiveUp(c.accounts), c.gives_up) << c.name;
}

// Candidates: account, spared, figures (since progress, answer moving,
// work taken). Many connections of one account, each the same.
std::vector<EvictionCandidate> Many(std::uint32_t account, std::size_t count, EvictionFigures figures) {
  return std::vector<EvictionCandidate>(count, EvictionCandidate{account, false, figures});
}

std::vector<EvictionCandidate> Joined(std::vector<std::vector<EvictionCandidate>> parts) {
  std::vector<EvictionCandidate> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr EvictionFigures kIdle{Seconds(40), false, false};
constexpr EvictionFigures kBetweenRequests{Seconds(0.8), false, false};
constexpr EvictionFigures kReadingAnswer{Seconds(0.1), true, false};

struct EvictionChoiceCase {
  std::string name;
  std::vector<EvictionCandidate> candidates;
  std::size_t chosen;  // an index into candidates, or kNoneChosen
};

const std::vector<EvictionChoiceCase> kEvictionChoices = {
    {"330 answers that look read, beside another account's idle clients: one of the 330",
     Joined({Many(1, 2, kIdle), Many(2, 330, kReadingAnswer)}), 2},
    {"within its share, an account's answer read keeps its descriptor",
     Joined({Many(1, 1, kReadingAnswer), Many(2, 3, kBetweenRequests)}), 1},
    {"one account alone whose answers are all read: none",
     Many(1, 4, kReadingAnswer), kNoneChosen},
    {"the account over its share, not the longest idle of another",
     Joined({Many(1, 1, kIdle), Many(2, 3, kBetweenRequests)}), 1},
    {"no account first", Joined({Many(1, 5, kIdle), Many(0, 1, kBetweenRequests)}), 5},
    {"the spared newcomer counts for its account but is not chosen",
     Joined({Many(2, 1, kBetweenRequests), {{2, true, kIdle}}, Many(1, 1, kIdle)}), 0},
    {"within the account, the one longest without progress",
     Joined({Many(2, 1, kBetweenRequests), Many(2, 1, kIdle), Many(1, 1, kIdle)}), 1},
};

TEST(EvictionOrder, TheAccountKeepingMostGivesUpItsConnectionLongestWithoutProgress) {
  for (const EvictionChoiceCase& c : kEvictionChoices) {
    EXPECT_EQ(ConnectionToEvict(c.candidates, 3), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace helper::http
