// The place for the single child, and the operations on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "child/log_buffer.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/result.h"

namespace helper::child {

// How the slot starts and ends children. The service uses the platform's
// (PlatformChildLauncher); tests put fakes in to watch the slot's decisions.
struct ChildLauncher {
  // Launches the program and starts capturing its standard error into
  // `logs`; the running child, or the launch failure text.
  std::function<platform::Result<platform::ChildProcess, platform::TextError>(
      const platform::LaunchOptions& options, LogBuffer& logs)>
      launch;
  // Terminates the child and waits, without a time limit, until it has
  // ended; a child that already ended counts as ended.
  std::function<void(platform::ChildProcess& child)> terminate_and_wait;
  // Whether the program file is still provably the one that was hashed
  // (platform::ProgramFile::Unchanged).
  std::function<bool(const platform::ProgramFile& program)> program_unchanged;
};

// LaunchProcess with a StderrReader on the child's pipe; TerminateAndWait;
// ProgramFile::Unchanged.
ChildLauncher PlatformChildLauncher();

// The failure text of a launch attempted after StopChildForShutdown.
inline constexpr std::string_view kServiceStoppingText =
    "the service is stopping; no program can be started";
// The failure text of an argument that contains a NUL character.
inline constexpr std::string_view kNulInArgumentText = "nul byte found in provided data";

// Holds at most one child (the ChildRecord), and every child the service
// started that is still running is reachable through it. Every operation
// takes the slot's own lock and may block: they run on
// the threads set aside for blocking work and on the control thread, never
// on I/O workers. Lock order: the slot lock first, then the LogBuffer lock
// (a failed launch stores its text while holding the slot lock); see
// ServiceState.
//
// A stop comes first. A stop waits for at most the one launch under way:
// while it waits no start takes the slot, so a stream of starts cannot hold
// a stop back. Starts that were waiting for the slot go on after it, in
// turn, as if they had come after the stop.
class ChildSlot {
 public:
  ChildSlot(LogBuffer& logs, ChildLauncher launcher);
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

  // How many stops wait for the lock right now.
  unsigned StopsWaiting() const { return stops_waiting_.load(std::memory_order_seq_cst); }

  // Takes the child out of the slot, terminates it and waits until it has
  // ended; with no child it returns at once. Waits for the slot behind at
  // most the launch under way (and stops before it), never behind starts
  // that wait for the slot.
  void StopChild();

  // A start request's StopChild then LaunchChild under one holding of the
  // lock, so no other request can put a child in between that would be
  // displaced out of reach of StopChild. Launches `path` with the single
  // argument `arg`; `program` is the open file whose digest was accepted.
  // Returns "" after a launch; otherwise the failure text, which has already
  // been stored in the LogBuffer as one entry, and the slot is left empty.
  // Returns nothing, and changes nothing, when `program` is no longer
  // provably the file that was hashed (program_unchanged, asked once the
  // lock is held, right before the running child would be stopped).
  std::optional<std::string> ReplaceChild(std::string_view path, std::string_view arg,
                                          platform::ProgramFile& program);

  // The service is stopping: from now on every launch fails (a start that
  // has not begun launching gets kServiceStoppingText), so no child can
  // outlive the service. Then stops the child as StopChild does.
  void StopChildForShutdown();

 private:
  // Takes the lock ahead of every start that waits for it.
  std::unique_lock<std::mutex> LockForStop();
  void StopLocked();
  std::string LaunchLocked(std::string_view path, std::string_view arg, platform::ProgramFile& program);
  std::string Fail(std::string text);

  std::mutex mutex_;  // held through a stop, and through a launch
  // Starts wait on it while a stop waits for the lock.
  std::condition_variable stop_done_;
  std::atomic<unsigned> stops_waiting_{0};
  std::optional<platform::ChildProcess> child_;  // the ChildRecord
  std::atomic<bool> shutting_down_{false};
  LogBuffer& logs_;
  ChildLauncher launcher_;
};

}  // namespace helper::child
