#include "child/child_slot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "child/program_digest.h"
#include "child/service_state.h"

namespace helper::child {
namespace {

// A launcher that starts nothing and writes down what the slot asked of it,
// in order: "launch <path> <arg>", "terminate".
struct RecordingLauncher {
  std::vector<std::string> events;
  std::string fail_with;       // non-empty: every launch fails with this text
  bool file_changed = false;   // the program file is no longer provably the hashed one

  ChildLauncher Launcher() {
    return ChildLauncher{
        .launch = [this](const platform::LaunchOptions& options,
                         LogBuffer&) -> platform::Result<platform::ChildProcess, platform::TextError> {
          events.push_back("launch " + std::string(options.program_path) + " " + std::string(options.argument));
          if (!fail_with.empty()) return platform::TextError{fail_with};
          return platform::ChildProcess();
        },
        .terminate_and_wait = [this](platform::ChildProcess&) { events.push_back("terminate"); },
        .program_unchanged = [this](const platform::ProgramFile&) { return !file_changed; },
    };
  }
};

using Events = std::vector<std::string>;

TEST(ChildSlot, ReplacingStopsTheOldChildBeforeLaunchingTheNew) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  EXPECT_EQ(state.slot.ReplaceChild("p", "one", program), "");
  EXPECT_EQ(state.slot.ReplaceChild("p", "two", program), "");
  EXPECT_EQ(recorder.events, (Events{"launch p one", "terminate", "launch p two"}));
}

TEST(ChildSlot, StopEmptiesTheSlotOnceWhetherOrNotTheChildStillRuns) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  state.slot.StopChild();  // nothing to stop
  ASSERT_EQ(state.slot.ReplaceChild("p", "a", program), "");
  // The slot does not watch its child: one that has exited on its own is
  // still recorded, and the next stop ends (and reaps) it exactly once.
  state.slot.StopChild();
  state.slot.StopChild();
  EXPECT_EQ(recorder.events, (Events{"launch p a", "terminate"}));
}

TEST(ChildSlot, AFailedLaunchIsLoggedOnceAndLeavesTheSlotEmpty) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  ASSERT_EQ(state.slot.ReplaceChild("p", "a", program), "");
  recorder.fail_with = "Exec format error (os error 8)";
  EXPECT_EQ(state.slot.ReplaceChild("p", "b", program), "Exec format error (os error 8)");
  state.slot.StopChild();  // finds no child: the failed launch left none
  EXPECT_EQ(recorder.events, (Events{"launch p a", "terminate", "launch p b"}));
  EXPECT_EQ(*state.logs.SnapshotText(), "Exec format error (os error 8)\n");
}

TEST(ChildSlot, RefusesWithoutLaunchingWhatCannotBeAnArgumentOrAfterShutdown) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  EXPECT_EQ(state.slot.ReplaceChild("p", std::string("a\0b", 3), program), "nul byte found in provided data");
  ASSERT_EQ(state.slot.ReplaceChild("p", "a", program), "");
  state.slot.StopChildForShutdown();
  EXPECT_EQ(state.slot.ReplaceChild("p", "late", program), "the service is stopping; no program can be started");
  EXPECT_EQ(recorder.events, (Events{"launch p a", "terminate"}));
  EXPECT_EQ(*state.logs.SnapshotText(),
            "nul byte found in provided data\n\nthe service is stopping; no program can be started\n");
}

// A file that may have changed since it was hashed is found out before the
// running child is stopped: nothing is stopped, launched or logged.
TEST(ChildSlot, AChangedProgramFileLeavesTheRunningChildAlone) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  ASSERT_EQ(state.slot.ReplaceChild("p", "a", program), "");
  recorder.file_changed = true;
  EXPECT_EQ(state.slot.ReplaceChild("p", "b", program), std::nullopt);
  EXPECT_EQ(recorder.events, (Events{"launch p a"}));
  EXPECT_EQ(*state.logs.SnapshotText(), "");
  state.slot.StopChild();  // the first child was still there
  EXPECT_EQ(recorder.events, (Events{"launch p a", "terminate"}));
}

// A start whose file is refused never reaches the slot: the running child
// keeps running and nothing is logged.
TEST(HandleStart, ARefusedProgramLeavesTheRunningChildAlone) {
  RecordingLauncher recorder;
  ServiceState state(recorder.Launcher());
  platform::ProgramFile program;
  ASSERT_EQ(state.slot.ReplaceChild("running", "a", program), "");

  const std::filesystem::path other = std::filesystem::temp_directory_path() / "helper-unit-not-allowed";
  std::ofstream(other, std::ios::binary) << "not the allowed program";
  const std::string missing = (std::filesystem::temp_directory_path() / "helper-unit-no-such-file").string();
  for (const std::string& path : {other.string(), missing}) {
    const std::string answer = api::HandleStart(api::StartParams{path, "x"}, state);
    EXPECT_EQ(answer.rfind("The SHA256 hash of the program requesting execution is: ", 0), 0u) << answer;
  }
  std::filesystem::remove(other);
  EXPECT_EQ(recorder.events, (Events{"launch running a"}));
  EXPECT_EQ(*state.logs.SnapshotText(), "");
}

}  // namespace
}  // namespace helper::child
