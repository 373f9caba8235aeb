// The budget of frames that carry no request progress: what each kind of
// frame costs, how the bucket refills, and what gives it back.
#include "http2/frame_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace helper::http::http2 {
namespace {

using Clock = FrameBudget::Clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kPing = 0x6, kSettings = 0x4, kPriority = 0x2, kRstStream = 0x3, kWindowUpdate = 0x8,
                       kGoaway = 0x7, kContinuation = 0x9, kUnknown = 0xfa;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::size_t kMany = 100000;  // far past any bucket

FrameHeader Frame(std::uint8_t type, std::uint32_t length = 0, std::uint8_t flags = 0, std::int32_t stream = 1) {
  return {length, type, flags, stream};
}

// How many times `step` succeeds before the budget is spent (kMany: never).
std::size_t Passes(FrameBudget& budget, const std::function<bool(FrameBudget&)>& step) {
  std::size_t n = 0;
  while (n < kMany && step(budget)) ++n;
  return n;
}

struct Case {
  std::string name;
  std::function<void(FrameBudget&, Clock::time_point)> before;  // on a full bucket, at t0
  std::function<bool(FrameBudget&)> step;
  std::size_t passes;
};

const Clock::time_point t0{std::chrono::hours(1)};

bool Send(FrameBudget& budget, FrameHeader header) { return budget.OnFrame(header); }

std::vector<Case> Cases() {
  const auto frame = [](FrameHeader header) { return [header](FrameBudget& b) { return Send(b, header); }; };
  const auto nothing = [](FrameBudget&, Clock::time_point) {};
  return {
      {"ping", nothing, frame(Frame(kPing, 8, 0, 0)), kCalmBurst},
      {"settings", nothing, frame(Frame(kSettings, 0, 0, 0)), kCalmBurst},
      {"priority", nothing, frame(Frame(kPriority, 5)), kCalmBurst},
      {"reset", nothing, frame(Frame(kRstStream, 4)), kCalmBurst},
      {"window update", nothing, frame(Frame(kWindowUpdate, 4, 0, 0)), kCalmBurst},
      {"unknown type", nothing, frame(Frame(kUnknown, 3)), kCalmBurst},
      {"empty data", nothing, frame(Frame(kDataFrame, 0)), kCalmBurst},
      // What moves a request on costs nothing.
      {"empty data ending its stream", nothing, frame(Frame(kDataFrame, 0, kEndStream)), kMany},
      {"data", nothing, frame(Frame(kDataFrame, 1)), kMany},
      {"headers", nothing, frame(Frame(kHeadersFrame, 20)), kMany},
      {"goaway", nothing, frame(Frame(kGoaway, 8, 0, 0)), kMany},
      // A header block cut into needless pieces; full pieces are free.
      {"continuation after a small fragment",
       [](FrameBudget& b, Clock::time_point) { Send(b, Frame(kHeadersFrame, 1)); },
       frame(Frame(kContinuation, kFullHeaderFragment - 1)), kCalmBurst},
      {"continuation after a full fragment",
       [](FrameBudget& b, Clock::time_point) { Send(b, Frame(kHeadersFrame, kFullHeaderFragment)); },
       frame(Frame(kContinuation, kFullHeaderFragment)), kMany},
      // Spent half: half is left.
      {"half spent",
       [](FrameBudget& b, Clock::time_point) { b.Spend(kCalmBurst / 2); },
       frame(Frame(kPing, 8, 0, 0)), kCalmBurst / 2},
      // Refilled at the rate, and never past full.
      {"spent, then a second later",
       [](FrameBudget& b, Clock::time_point t) {
         b.Spend(kCalmBurst);
         b.StartTurn(t + std::chrono::seconds(1));
       },
       frame(Frame(kPing, 8, 0, 0)), kCalmFramesPerSecond},
      {"idle an hour", [](FrameBudget& b, Clock::time_point t) { b.StartTurn(t + std::chrono::hours(1)); },
       frame(Frame(kPing, 8, 0, 0)), kCalmBurst},
      // DATA sent makes room for the window updates that answer it.
      {"window updates answering data sent",
       [](FrameBudget& b, Clock::time_point) {
         b.Spend(kCalmBurst);
         for (int i = 0; i < 10; ++i) b.OnDataSent();
       },
       frame(Frame(kWindowUpdate, 4, 0, 0)), 10 * kWindowUpdatesPerDataFrame},
      {"data sent on a full bucket", [](FrameBudget& b, Clock::time_point) { b.OnDataSent(); },
       frame(Frame(kWindowUpdate, 4, 0, 0)), kCalmBurst},
  };
}

TEST(FrameBudgetTest, WhatEachFrameCostsAndWhatRefillsTheBucket) {
  for (const Case& c : Cases()) {
    FrameBudget budget;
    budget.StartTurn(t0);
    c.before(budget, t0);
    EXPECT_EQ(Passes(budget, c.step), c.passes) << c.name;
  }
}

// A header block decoded past the head bound is charged once, as
// kOversizedHeaderBlockFrames frames; the first such block on a connection
// is free.
TEST(FrameBudgetTest, HeaderBlocksDecodedPastTheHeadBoundCostFrames) {
  FrameBudget budget;
  budget.StartTurn(t0);
  const auto block = [&budget](std::size_t fields, std::size_t octets) {
    budget.OnFrame(Frame(kHeadersFrame, 100));
    for (std::size_t i = 0; i < fields; ++i) {
      if (!budget.OnDecoded(octets)) return false;
    }
    return true;
  };
  // Up to the bound, and the first block past it: nothing spent.
  EXPECT_TRUE(block(kMaxRequestHeadBytes / 4096, 4096));
  EXPECT_TRUE(block(1000, 4096));
  EXPECT_EQ(Passes(budget, [](FrameBudget& b) { return b.OnFrame(Frame(kPing, 8, 0, 0)); }), kCalmBurst);
  // Later ones: one charge per block, however far past the bound it decodes.
  budget.StartTurn(t0 + std::chrono::hours(1));
  std::size_t blocks = 0;
  while (blocks < kMany && block(100000, 4096)) ++blocks;
  EXPECT_EQ(blocks, kCalmBurst / kOversizedHeaderBlockFrames);
}

}  // namespace
}  // namespace helper::http::http2
