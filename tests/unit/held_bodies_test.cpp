// The ledger of held start bodies, step by step: what it tells the
// connection to acknowledge or refuse, and that its books stay consistent.
#include "http2/held_bodies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace helper::http::http2 {
namespace {

constexpr std::size_t kBudget = HeldBodies::kBudget;
constexpr std::int32_t kNoCursor = std::numeric_limits<std::int32_t>::max();

BodyAction Ack(std::int32_t stream_id, std::size_t octets) {
  return {BodyAction::Kind::kAcknowledge, stream_id, octets};
}
BodyAction Refuse(std::int32_t stream_id) { return {BodyAction::Kind::kRefuse, stream_id, 0}; }

struct Step {
  enum class Op { kHold, kComplete, kRelease, kRefuseNewest } op;
  std::int32_t stream_id;
  std::size_t octets = 0;        // kHold
  std::int32_t below = 0;        // kRefuseNewest
  std::vector<BodyAction> expected;
  bool past_budget = false;      // kHold
};

Step Hold(std::int32_t id, std::size_t octets, std::vector<BodyAction> expected, bool past_budget = false) {
  return {Step::Op::kHold, id, octets, 0, std::move(expected), past_budget};
}
Step Complete(std::int32_t id) { return {Step::Op::kComplete, id}; }
Step Release(std::int32_t id, std::vector<BodyAction> expected) {
  return {Step::Op::kRelease, id, 0, 0, std::move(expected)};
}
Step RefuseNewest(std::int32_t receiving, std::int32_t below, std::vector<BodyAction> expected) {
  return {Step::Op::kRefuseNewest, receiving, 0, below, std::move(expected)};
}

std::string Describe(const std::vector<BodyAction>& actions) {
  std::string text;
  for (const BodyAction& action : actions) {
    text += action.kind == BodyAction::Kind::kAcknowledge
                ? "ack " + std::to_string(action.stream_id) + ":" + std::to_string(action.octets)
                : "refuse " + std::to_string(action.stream_id);
    text += "; ";
  }
  return text;
}

TEST(HeldBodies, EachSequenceGetsItsActions) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"within the budget, octets are acknowledged as they come",
       {Hold(1, 1000, {Ack(1, 1000)}), Hold(3, 500, {Ack(3, 500)}), Hold(1, 24, {Ack(1, 24)}),
        Release(1, {}), Release(3, {})}},
      {"past the budget, the first body that waits takes the reserve and grows past it",
       {Hold(1, kBudget, {Ack(1, kBudget)}), Hold(3, 100, {Ack(3, 100)}, true), Hold(3, 50, {Ack(3, 50)})}},
      {"a second body past the budget waits until room frees up",
       {Hold(1, kBudget, {Ack(1, kBudget)}), Hold(3, 100, {Ack(3, 100)}, true), Hold(5, 40, {}, true),
        Release(1, {Ack(5, 40)})}},
      {"a body split at the budget: what fits now, the rest as the reserve",
       {Hold(1, kBudget - 100, {Ack(1, kBudget - 100)}), Hold(3, 300, {Ack(3, 100), Ack(3, 200)}, true)}},
      {"the reserve moves to a waiting body once its holder fits in the budget",
       {Hold(1, kBudget - 100, {Ack(1, kBudget - 100)}), Hold(3, 300, {Ack(3, 100), Ack(3, 200)}, true),
        Hold(5, 50, {Ack(5, 50)}), Release(1, {}),
        Hold(7, kBudget, {Ack(7, kBudget - 50), Ack(7, 50)}, true)}},
      {"a released reserve goes to the oldest body that still waits",
       {Hold(1, kBudget, {Ack(1, kBudget)}), Hold(3, 10, {Ack(3, 10)}, true), Hold(5, 20, {}, true),
        Hold(7, 30, {}, true), Release(3, {Ack(5, 20)}), Release(1, {Ack(7, 30)})}},
      {"a body released while it waits has its waiting octets acknowledged",
       {Hold(1, kBudget, {Ack(1, kBudget)}), Hold(3, 10, {Ack(3, 10)}, true), Hold(5, 20, {}, true),
        Release(5, {Ack(5, 20)})}},
      {"refusals go newest first, never to the receiving body or a complete one",
       {Hold(1, kBudget, {Ack(1, kBudget)}), Hold(3, 10, {Ack(3, 10)}, true), Hold(5, 20, {}, true),
        Hold(7, 30, {}, true), Complete(7), RefuseNewest(5, kNoCursor, {Refuse(3), Ack(5, 20)}),
        RefuseNewest(5, 3, {Refuse(1), Ack(7, 30)}), RefuseNewest(5, 1, {})}},
      {"a stream that holds nothing is neither released nor refused",
       {Hold(1, 0, {}), Release(1, {}), RefuseNewest(3, kNoCursor, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBodies bodies;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<BodyAction> actions;
      switch (step.op) {
        case Step::Op::kHold: {
          const HeldBodies::HoldResult held = bodies.Hold(step.stream_id, step.octets);
          actions.assign(held.actions.begin(), held.actions.end());
          EXPECT_EQ(held.past_budget, step.past_budget);
          break;
        }
        case Step::Op::kComplete: bodies.Complete(step.stream_id); break;
        case Step::Op::kRelease: {
          const HeldBodies::Actions released = bodies.Release(step.stream_id);
          actions.assign(released.begin(), released.end());
          break;
        }
        case Step::Op::kRefuseNewest: {
          const HeldBodies::Actions refused = bodies.RefuseNewest(step.stream_id, step.below);
          actions.assign(refused.begin(), refused.end());
          break;
        }
      }
      EXPECT_EQ(Describe(actions), Describe(step.expected));
      EXPECT_TRUE(bodies.Consistent());
    }
  }
}

// Whatever the order, every octet held is acknowledged exactly once by the
// time its body is released, and nothing is left waiting.
TEST(HeldBodies, EveryHeldOctetIsAcknowledgedOnceByRelease) {
  HeldBodies bodies;
  std::vector<std::size_t> held(16), acknowledged(16);
  const auto count = [&](HeldBodies::Actions actions) {
    for (const BodyAction& action : actions) {
      ASSERT_EQ(action.kind, BodyAction::Kind::kAcknowledge);
      acknowledged[action.stream_id / 2] += action.octets;
    }
  };
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    seed = seed * 1103515245 + 12345;
    const std::int32_t id = static_cast<std::int32_t>(2 * ((seed >> 8) % 16) + 1);
    if ((seed >> 4) % 5 == 0) {
      count(bodies.Release(id));
      ASSERT_EQ(acknowledged[id / 2], held[id / 2]);
      held[id / 2] = acknowledged[id / 2] = 0;
    } else {
      const std::size_t octets = (seed >> 12) % (kBudget / 4);
      held[id / 2] += octets;
      count(bodies.Hold(id, octets).actions);
    }
    ASSERT_TRUE(bodies.Consistent());
  }
  for (std::int32_t id = 1; id < 32; id += 2) count(bodies.Release(id));
  EXPECT_EQ(held, acknowledged);
  EXPECT_EQ(bodies.waiting(), 0u);
  EXPECT_TRUE(bodies.empty());
}

}  // namespace
}  // namespace helper::http::http2
