#include "service/hub/child_slot.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/process.h"
#include "service/hub/log_buffer.h"
#include "service/hub/stderr_reader.h"

namespace helper::hub {
namespace {

// Lock order: the ChildSlot lock first, then the LogBuffer lock (taken inside
// AppendLine for a failure text), never the reverse.
struct ChildSlot {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;  // the ChildRecord
  bool shutting_down = false;
};

ChildSlot& TheChildSlot() {
  static ChildSlot* slot = new ChildSlot;  // never destroyed: used until the process ends
  return *slot;
}

void StopLocked(ChildSlot& slot) {
  std::optional<platform::ChildProcess> child = std::exchange(slot.child, std::nullopt);
  if (child) child->TerminateAndWait();
  // Releasing the record closes its handles; the child has ended by now.
}

std::string Fail(std::string text) {
  AppendLine(text);
  return text;
}

// Runs with the slot lock held, right after StopLocked: the slot is empty, so
// no child is ever displaced out of reach of StopChild.
std::string LaunchChild(ChildSlot& slot, std::string_view path, std::string_view arg,
                        platform::ProgramFile& program) {
  if (slot.shutting_down) return Fail(std::string(kServiceStoppingText));
  if (arg.find('\0') != std::string_view::npos) return Fail(std::string(kNulInArgumentText));

  platform::LaunchResult result = platform::LaunchProcess(
      platform::LaunchOptions{.program_path = path, .argument = arg, .program_file = &program});
  if (auto* failure = std::get_if<platform::LaunchFailure>(&result)) {
    return Fail(std::move(failure->text));
  }
  auto& launched = std::get<platform::LaunchedChild>(result);
  slot.child = std::move(launched.process);
  StartStderrReader(std::move(launched.stderr_read));
  return std::string();
}

}  // namespace

void StopChild() {
  ChildSlot& slot = TheChildSlot();
  std::lock_guard lock(slot.mutex);
  StopLocked(slot);
}

std::string ReplaceChild(std::string_view path, std::string_view arg, platform::ProgramFile& program) {
  ChildSlot& slot = TheChildSlot();
  std::lock_guard lock(slot.mutex);
  StopLocked(slot);
  return LaunchChild(slot, path, arg, program);
}

void StopChildForShutdown() {
  ChildSlot& slot = TheChildSlot();
  std::lock_guard lock(slot.mutex);
  slot.shutting_down = true;
  StopLocked(slot);
}

}  // namespace helper::hub
