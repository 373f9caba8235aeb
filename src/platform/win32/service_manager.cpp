// Windows backend. Implementation here must contain only Win32 code.
// The service control manager's side of the process.
#include "platform/service_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/error_text.h"
#include "win32/native.h"

namespace helper::platform {
namespace {

// The platform layer's routine types carry no calling convention; the
// service control manager calls WINAPI routines. These trampolines forward.
std::atomic<ServiceMainFunction> g_service_main{nullptr};
// One slot serves the whole process: a second registration replaces the handler for controls of
// the first as well.
std::atomic<ControlHandlerFunction> g_control_handler{nullptr};

void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
  if (ServiceMainFunction service_main = g_service_main.load()) service_main(argc, argv);
}

DWORD WINAPI ControlHandlerTrampoline(DWORD control, DWORD event_type, LPVOID event_data,
                                      LPVOID context) {
  // Loaded once, so the pointer tested is the pointer called even if another registration stores a
  // new one in between.
  ControlHandlerFunction handler = g_control_handler.load();
  return handler != nullptr ? handler(control, event_type, event_data, context)
                            : ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

Result<void> RunServiceDispatcher(const ServiceTableEntry& entry) {
  // Stored before the dispatcher starts, because the trampoline runs on another thread and does
  // nothing if it finds no routine.
  g_service_main.store(entry.main);
  // The name buffer lives across this one call.
  Result<std::wstring> name = win32::ToWide(entry.name);
  if (!name) return name.error();
  SERVICE_TABLE_ENTRYW table[] = {
      {name.value().data(), ServiceMainTrampoline},
      {nullptr, nullptr},
  };
  // Blocks until the service has stopped; it fails at once when the process was not started by the
  // service control manager, for example from a console.
  if (!::StartServiceCtrlDispatcherW(table)) return LastOsError();
  return {};
}

Result<ServiceStatusHandle> RegisterServiceControlHandler(std::string_view name,
                                                          ControlHandlerFunction handler,
                                                          void* context) {
  Result<std::wstring> wide_name = win32::ToWide(name);
  if (!wide_name) return wide_name.error();
  // Stored ahead of the registration, since a control may arrive as soon as that succeeds. If it
  // fails, the handler stays stored.
  g_control_handler.store(handler);
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(wide_name.value().c_str(), ControlHandlerTrampoline, context);
  if (handle == nullptr) return LastOsError();
  return ServiceStatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

Result<void> ReportServiceRunning(ServiceStatusHandle handle) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;  // 0x10
  status.dwCurrentState = SERVICE_RUNNING;           // 4
  // Stop is the only optional control asked for, so the handler gets no shutdown or pause
  // requests.
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;   // 1
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  // Checkpoint and wait hint describe progress in a pending state; a running service reports zero.
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &status)) {
    return LastOsError();
  }
  return {};
}

void EndProcess(std::uint32_t status) {
  // ExitProcess does not return, so buffered output is written out first.
  std::fflush(stdout);
  ::ExitProcess(status);
}

void FatalError(std::string_view diagnostic) {
  // A failed write is ignored there, so the abort is reached whether or not the line could be
  // shown.
  WriteStandardErrorLine(diagnostic);
  std::abort();
}

unsigned LogicalProcessorCount() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  // Never 0, so a caller can divide by it or size a pool with it.
  return info.dwNumberOfProcessors >= 1 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

void WriteStandardErrorLine(std::string_view line) {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a service has none
  std::string text(line);
  text.push_back('\n');

  DWORD mode = 0;
  // Used as a test: it succeeds only for a console, and the mode itself is not needed.
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16; its code page need not be UTF-8. Invalid UTF-8
    // becomes U+FFFD rather than losing the line.
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0);
    // The text holds at least the newline, so 0 means the conversion failed, not that the line was
    // empty.
    if (units <= 0) return;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    // Counted in UTF-16 units, not bytes: "é" and the newline are 3 bytes in `text` but 2 units
    // here.
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                           &written, nullptr) ||
          written == 0) {
        return;
      }
      done += written;
    }
    return;
  }

  // A file or pipe gets the bytes unconverted. One call may take only part, so the loop resumes at
  // `done`; a write of 0 bytes ends it, or it could spin for ever.
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                     nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

}  // namespace helper::platform
