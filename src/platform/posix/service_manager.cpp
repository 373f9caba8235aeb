// POSIX backend. Implementation here must contain only POSIX / Linux code.
//
// A foreground daemon under systemd (or any supervisor, or a terminal) is a
// service here: the dispatcher always connects. Control signals are blocked
// in every thread and taken one at a time on the main thread, which delivers
// each to the registered handler as a control code.
#include "platform/service_manager.h"

#include <sched.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/error_text.h"

namespace helper::platform {
namespace {

constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlParamChange = 6;
constexpr std::uint32_t kControlUser1 = 128;
constexpr std::uint32_t kControlUser2 = 129;

// The handler, once registered. Until then (or until the service main
// routine has ended without registering one) the main thread does not take
// control signals, so one sent during start-up stays pending and is
// delivered as soon as a handler can take it.
struct RegisteredHandler {
  std::mutex mutex;
  std::condition_variable changed;
  ControlHandlerFunction function = nullptr;
  void* context = nullptr;
  bool service_main_ended = false;
};
RegisteredHandler g_handler;

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal_number);
  return set;
}

std::uint32_t ControlCodeFor(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
    case SIGINT: return kControlStop;
    case SIGHUP: return kControlParamChange;
    case SIGUSR1: return kControlUser1;
    default: return kControlUser2;
  }
}

}  // namespace

Result<void> RunServiceDispatcher(const ServiceTableEntry& entry) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwaitinfo below ever takes these signals.
  const sigset_t controls = ControlSignals();
  if (int error = pthread_sigmask(SIG_BLOCK, &controls, nullptr); error != 0) {
    return OsError{static_cast<std::uint32_t>(error)};
  }

  ServiceMainFunction service_main = entry.main;
  try {
    std::thread([service_main] {
      service_main(0, nullptr);
      std::lock_guard lock(g_handler.mutex);
      g_handler.service_main_ended = true;
      g_handler.changed.notify_all();
    }).detach();
  } catch (...) {
    FatalError("failed to spawn thread for the service main routine");
  }

  ControlHandlerFunction handler = nullptr;
  void* context = nullptr;
  {
    std::unique_lock lock(g_handler.mutex);
    g_handler.changed.wait(lock, [] { return g_handler.function != nullptr || g_handler.service_main_ended; });
    handler = g_handler.function;
    context = g_handler.context;
  }
  for (;;) {
    siginfo_t info{};
    int signal_number = sigwaitinfo(&controls, &info);
    if (signal_number < 0) continue;  // EINTR
    // A service that never registered a handler takes no controls at all.
    if (handler != nullptr) handler(ControlCodeFor(signal_number), 0, nullptr, context);
  }
}

Result<ServiceStatusHandle> RegisterServiceControlHandler(std::string_view /*name*/,
                                                          ControlHandlerFunction handler,
                                                          void* context) {
  std::lock_guard lock(g_handler.mutex);
  g_handler.context = context;
  g_handler.function = handler;
  g_handler.changed.notify_all();
  return ServiceStatusHandle{1};
}

Result<void> ReportServiceRunning(ServiceStatusHandle /*handle*/) {
  int result = sd_notify(0, "READY=1");
  if (result < 0) return OsError{static_cast<std::uint32_t>(-result)};
  return {};
}

void EndProcess(std::uint32_t status) {
  std::fflush(stdout);
  _exit(static_cast<int>(status));
}

void FatalError(std::string_view diagnostic) {
  WriteStandardErrorLine(diagnostic);
  std::abort();
}

// The processors this process may run on, as nproc counts them: a service
// confined to some processors (a cpuset, taskset, systemd's CPUAffinity=)
// gains nothing from more workers than it can run at once.
unsigned LogicalProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count >= 1) return static_cast<unsigned>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online >= 1 ? static_cast<unsigned>(online) : 1u;
}

void WriteStandardErrorLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace helper::platform
