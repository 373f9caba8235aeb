// Talks to the service control manager for the Windows end-to-end tests,
// where Wine's sc has no command for it:
//   service_control <name> control <code>   ControlService; prints "result <0 or error>"
//   service_control <name> query            prints "state <n> pid <process id>"
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: service_control <name> control <code> | query\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::printf("error OpenSCManagerW %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, argv[1],
                                   SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                       SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP |
                                       SERVICE_PAUSE_CONTINUE);
  if (service == nullptr) {
    std::printf("error OpenServiceW %lu\n", GetLastError());
    return 1;
  }
  if (std::wcscmp(argv[2], L"control") == 0 && argc >= 4) {
    SERVICE_STATUS status{};
    DWORD code = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    BOOL ok = ControlService(service, code, &status);
    std::printf("result %lu state %lu\n", ok ? 0ul : GetLastError(), status.dwCurrentState);
  } else if (std::wcscmp(argv[2], L"query") == 0) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      std::printf("error QueryServiceStatusEx %lu\n", GetLastError());
      return 1;
    }
    std::printf("state %lu pid %lu type %lu accepted %lu exit %lu\n", status.dwCurrentState,
                status.dwProcessId, status.dwServiceType, status.dwControlsAccepted,
                status.dwWin32ExitCode);
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
