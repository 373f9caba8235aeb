// The order in which a lane's threads take blocking work: round between
// accounts, then between each account's connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/fair_queue.h"

namespace helper::http {
namespace {

struct Posted {
  std::uint32_t account;
  int connection;
};

struct OrderCase {
  std::string name;
  std::vector<Posted> posted;  // in the order they came
  std::string taken;           // the order taken, by index into `posted`
};

const std::vector<OrderCase> kCases = {
    {"one connection: in the order they came", {{1, 1}, {1, 1}, {1, 1}}, "012"},
    {"50 starts of one account wait behind the other's one",
     {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {1, 9}}, "051234"},
    {"accounts take turns", {{2, 1}, {2, 1}, {2, 1}, {1, 9}, {1, 9}}, "03142"},
    {"within an account, its connections take turns", {{2, 1}, {2, 1}, {2, 2}, {2, 2}}, "0213"},
    {"no account is an account like any other", {{0, 1}, {0, 1}, {3, 2}}, "021"},
};

TEST(StartLaneOrder, RoundBetweenAccountsThenTheirConnections) {
  for (const OrderCase& c : kCases) {
    FairQueue queue;
    std::string taken;
    int connections[16] = {};
    for (std::size_t i = 0; i < c.posted.size(); ++i) {
      queue.Push(c.posted[i].account, &connections[c.posted[i].connection],
                 [&taken, i] { taken += static_cast<char>('0' + i); });
    }
    while (auto job = queue.Pop()) job();
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

// Work that comes while the queue is being taken from joins the round.
TEST(StartLaneOrder, AnAccountThatComesLateIsTakenNext) {
  FairQueue queue;
  std::string taken;
  int a = 0, b = 0;
  for (char name : std::string("abc")) queue.Push(2, &a, [&taken, name] { taken += name; });
  queue.Pop()();
  queue.Push(1, &b, [&taken] { taken += 'X'; });
  while (auto job = queue.Pop()) job();
  EXPECT_EQ(taken, "aXbc");
}

}  // namespace
}  // namespace helper::http
