/*
 * Checks the answer to service control codes twice: as the pure decision of DecideControl, and
 * through ServiceControlHandler, which acts on it. Code 1 ends the process, so it is missing from
 * the handler's table and has a death test of its own.
 */
#include "host/service_host.h"

#include "child/service_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace helper::host {
namespace {

TEST(DecideControl, StopEndsTheServiceInterrogateAnswersZeroEverythingElseIsNotImplemented) {
  EXPECT_EQ(DecideControl(1).action, ControlAction::kStop);

  struct Answered {
    std::uint32_t control;
    std::uint32_t result;
  };
  // Only code 4 answers 0; the others get 120, the not-implemented answer. The largest values show
  // that codes beyond one byte are not cut down to a known one: 0x10000 has zero low bits and
  // still gets 120.
  const Answered cases[] = {
      {4, 0},                                            // interrogate
      {0, 120},                                          // no such control
      {2, 120},   {3, 120},                              // pause, continue
      {5, 120},                                          // shutdown
      {6, 120},                                          // parameters changed
      {7, 120},   {8, 120},  {9, 120},  {10, 120},       // network bindings
      {11, 120},  {12, 120}, {13, 120}, {14, 120},       // device, profile, power, session
      {15, 120},  {16, 120},                             // preshutdown, time change
      {17, 120},  {31, 120}, {32, 120}, {33, 120},       // around the trigger event
      {127, 120}, {128, 120}, {129, 120}, {255, 120},    // user-defined range and its edges
      {256, 120}, {0x10000, 120}, {std::numeric_limits<std::uint32_t>::max(), 120},
  };
  for (const auto& c : cases) {
    const ControlDecision decision = DecideControl(c.control);
    EXPECT_EQ(decision.action, ControlAction::kAnswer) << c.control;
    EXPECT_EQ(decision.result, c.result) << c.control;
  }
}

TEST(ServiceControlHandler, AnswersFromTheControlCodeAloneAndReturns) {
  // Stands in for event data and context. It is no ServiceState, so these codes must be answered
  // without using the context as one.
  int data = 7;
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 120}, {2, 120}, {4, 0}, {6, 120}, {13, 120}, {14, 120}, {128, 120}, {129, 120}, {255, 120}, {256, 120},
  };
  for (const auto& [control, expected] : cases) {
    EXPECT_EQ(ServiceControlHandler(control, 0, nullptr, nullptr), expected) << control;
    // Event type, event data and context never change the answer.
    EXPECT_EQ(ServiceControlHandler(control, 0xffffffffu, &data, &data), expected) << control;
  }
}

#if GTEST_HAS_DEATH_TEST
TEST(ServiceControlHandlerDeathTest, StopWithNoChildEndsTheProcessWithStatusZero) {
  child::ServiceState state(child::ChildLauncher{});
  // EXPECT_EXIT runs the call in a separate process, so the exit does not take the other tests
  // with it.
  EXPECT_EXIT(ServiceControlHandler(1, 0, nullptr, &state), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace helper::host
