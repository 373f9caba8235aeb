// The service manager's side of the process: dispatch, control handler
// registration, the status report, and the end of the process.
//
// Windows: the service control manager (StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW, SetServiceStatus). Linux: systemd's
// conventions; the dispatcher turns control signals into control codes
// (SIGTERM and SIGINT: 1 Stop; SIGHUP: 6 Paramchange; SIGUSR1, SIGUSR2: the
// user-defined 128, 129) and the status report is sd_notify "READY=1".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace helper::platform {

// LPSERVICE_MAIN_FUNCTIONW in the service's own types.
using ServiceMainFunction = void (*)(std::uint32_t argc, wchar_t** argv);
// LPHANDLER_FUNCTION_EX in the service's own types; returns a Windows error code.
using ControlHandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                 void* event_data, void* context);

struct ServiceTableEntry {
  std::string_view name;
  ServiceMainFunction main = nullptr;
};

// Hands the one-entry service table to the dispatcher, on the main thread.
// While the service runs this does not return: the calling thread delivers
// controls to the registered handler, one at a time. Returns success only if
// the dispatcher ends normally, and the error if it cannot start (Windows:
// 1063 when the process was not started by the service control manager).
// POSIX: always connects; blocks the control signals in every thread, runs
// `entry.main` on a thread of its own and waits for signals on this one.
Result<void> RunServiceDispatcher(const ServiceTableEntry& entry);

struct ServiceStatusHandle {
  std::uintptr_t value = 0;
};

// Registers `handler` for the service `name`; controls reach it on the
// dispatcher thread.
Result<ServiceStatusHandle> RegisterServiceControlHandler(std::string_view name,
                                                          ControlHandlerFunction handler,
                                                          void* context);

// The one status report: running, accepting Stop only. Windows: SetServiceStatus
// with SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP and zeros.
// Linux: sd_notify "READY=1", a successful no-op without NOTIFY_SOCKET.
Result<void> ReportServiceRunning(ServiceStatusHandle handle);

// Flushes buffered standard output and ends the process at once with
// `status`, running no static destructors (ExitProcess, _exit).
[[noreturn]] void EndProcess(std::uint32_t status);

// Ends the process abnormally after writing `diagnostic` to standard error,
// for failures that cannot occur in correct operation.
[[noreturn]] void FatalError(std::string_view diagnostic);

// Logical processors: on Windows as GetSystemInfo reports them, on Linux
// those the process may run on (its affinity mask); at least 1.
unsigned LogicalProcessorCount();

// Writes one line (UTF-8, with its line feed) to standard error; where
// standard error is a console, through its wide-character output. Fails
// silently when there is no standard error.
void WriteStandardErrorLine(std::string_view line);

}  // namespace helper::platform
