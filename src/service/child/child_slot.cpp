#include "child/child_slot.h"

#include <utility>

#include "child/stderr_reader.h"

namespace helper::child {

ChildLauncher PlatformChildLauncher() {
  return ChildLauncher{
      .launch = [](const platform::LaunchOptions& options,
                   LogBuffer& logs) -> platform::Result<platform::ChildProcess, platform::TextError> {
        platform::LaunchResult launched = platform::LaunchProcess(options);
        if (!launched) return std::move(launched).error();
        StartStderrReader(std::move(launched.value().stderr_read), logs);
        return std::move(launched.value().process);
      },
      .terminate_and_wait = [](platform::ChildProcess& child) { child.TerminateAndWait(); },
      .program_unchanged = [](const platform::ProgramFile& program) { return program.Unchanged(); },
  };
}

ChildSlot::ChildSlot(LogBuffer& logs, ChildLauncher launcher) : logs_(logs), launcher_(std::move(launcher)) {}

void ChildSlot::StopLocked() {
  std::optional<platform::ChildProcess> child = std::exchange(child_, std::nullopt);
  if (child) launcher_.terminate_and_wait(*child);
  // Releasing the record closes its handles; the child has ended by now.
}

std::string ChildSlot::Fail(std::string text) {
  logs_.AppendLine(text);  // the slot lock is held: slot, then LogBuffer
  return text;
}

// Runs with the slot lock held, right after StopLocked: the slot is empty, so
// no child is ever displaced out of reach of StopChild.
std::string ChildSlot::LaunchLocked(std::string_view path, std::string_view arg, platform::ProgramFile& program) {
  if (arg.find('\0') != std::string_view::npos) return Fail(std::string(kNulInArgumentText));

  auto launched = launcher_.launch(
      platform::LaunchOptions{.program_path = path, .argument = arg, .program_file = &program}, logs_);
  if (!launched) return Fail(std::move(launched.error().text));
  child_ = std::move(launched).value();
  return std::string();
}

std::unique_lock<std::mutex> ChildSlot::LockForStop() {
  // Counted before it waits: a start that takes the lock meanwhile sees it
  // and steps aside, so only a launch already under way goes first.
  stops_waiting_.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lock(mutex_);
  stops_waiting_.fetch_sub(1, std::memory_order_seq_cst);
  return lock;
}

void ChildSlot::StopChild() {
  {
    std::unique_lock lock = LockForStop();
    StopLocked();
  }
  stop_done_.notify_all();
}

std::optional<std::string> ChildSlot::ReplaceChild(std::string_view path, std::string_view arg,
                                                   platform::ProgramFile& program) {
  std::unique_lock lock(mutex_);
  stop_done_.wait(lock, [this] { return stops_waiting_.load(std::memory_order_seq_cst) == 0; });
  if (shutting_down_.load(std::memory_order_seq_cst)) return Fail(std::string(kServiceStoppingText));
  // The wait for the lock can be long (a stop waits for its child without a
  // time limit): only now is the file's state worth asking, and a file that
  // may have changed leaves the running child alone.
  if (!launcher_.program_unchanged(program)) return std::nullopt;
  StopLocked();
  return LaunchLocked(path, arg, program);
}

void ChildSlot::StopChildForShutdown() {
  // From now on no launch begins: the one under way, if any, is the last.
  shutting_down_.store(true, std::memory_order_seq_cst);
  {
    std::unique_lock lock = LockForStop();
    StopLocked();
  }
  stop_done_.notify_all();
}

}  // namespace helper::child
