// Talks to the service control manager for the Windows end-to-end tests,
// where Wine's sc has no command for it:
//   service_control <name> control <code>   ControlService; prints "result <0 or error>"
//   service_control <name> query            prints "state <n> pid <process id>"
//   service_control <name> config           prints the configuration, one
//                                           "<key> <value>" line each: type,
//                                           start, path, account, display,
//                                           description, failure_actions
//   service_control * starting              prints "starting <n>": services that
//                                           start with the system and are not
//                                           running yet, or are still starting
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <vector>

namespace {

// Services that start with the system (demand-start ones aside) and have not
// reached the running state yet. While one is being started, the manager
// waits for its process on a control pipe that any process calling the
// dispatcher could connect to.
int PrintStarting(SC_HANDLE manager) {
  DWORD needed = 0, count = 0, resume = 0;
  // With no buffer this call cannot deliver the list; it is made for the size it leaves in needed,
  // so its result is not checked.
  EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                        SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume, nullptr);
  // The extra 4096 bytes leave room for services that are added between the two calls.
  std::vector<BYTE> buffer(needed + 4096);
  // The resume handle is both input and output. Zero makes the second call list from the first
  // service again, whatever the sizing call left in it.
  resume = 0;
  // A list that has outgrown even the larger buffer also fails here, so a partial list is never
  // counted.
  if (!EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                             SERVICE_STATE_ALL, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed, &count, &resume, nullptr)) {
    std::printf("error EnumServicesStatusExW %lu\n", GetLastError());
    return 1;
  }
  // The entries sit at the start of the buffer and their name pointers lead into it too, so it
  // must stay alive and unresized through the loop.
  auto* services = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  int starting = 0;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD state = services[i].ServiceStatusProcess.dwCurrentState;
    // A service already starting counts whatever its start type, so a demand-start one is included
    // here, and it gets no "not yet" line.
    if (state == SERVICE_START_PENDING) {
      ++starting;
      continue;
    }
    // Running, paused and stopping services are passed over; from here on the start type decides.
    if (state != SERVICE_STOPPED) continue;
    SC_HANDLE service = OpenServiceW(manager, services[i].lpServiceName, SERVICE_QUERY_CONFIG);
    // A service whose configuration may not be read is left out of the count and does not end the
    // run.
    if (service == nullptr) continue;
    DWORD config_needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &config_needed);
    std::vector<BYTE> config_buffer(config_needed + 64);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config_buffer.data());
    // Boot, system and auto start are 0, 1 and 2, demand start is 3 and disabled is 4. A stopped
    // service of type 2 is therefore counted, one of type 3 is not.
    if (QueryServiceConfigW(service, config, static_cast<DWORD>(config_buffer.size()),
                            &config_needed) &&
        config->dwStartType <= SERVICE_AUTO_START) {
      std::printf("not yet %ls\n", services[i].lpServiceName);
      ++starting;
    }
    CloseServiceHandle(service);
  }
  // One pending service, one stopped auto-start and one stopped demand-start service give
  // "starting 2" after a single "not yet" line.
  std::printf("starting %d\n", starting);
  std::fflush(stdout);
  return 0;
}

// QueryServiceConfigW and QueryServiceConfig2W: "<key> <value>" lines.
int PrintConfig(SC_HANDLE manager, const wchar_t* name) {
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    std::printf("error OpenServiceW %lu\n", GetLastError());
    return 1;
  }
  DWORD needed = 0;
  // Sizing call again: only needed matters, and the strings the structure points to are part of
  // that size.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed + 64);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
    std::printf("error QueryServiceConfigW %lu\n", GetLastError());
    return 1;
  }
  // A null account or display name becomes an empty value, so each key still gets its line.
  std::printf("type %lu\nstart %lu\npath %ls\naccount %ls\ndisplay %ls\n", config->dwServiceType,
              config->dwStartType, config->lpBinaryPathName,
              config->lpServiceStartName ? config->lpServiceStartName : L"",
              config->lpDisplayName ? config->lpDisplayName : L"");

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> description_buffer(needed + 64);
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(description_buffer.data());
  // From here on a failed query is reported on its key's own line and the function still goes on
  // and returns 0, unlike the failures above.
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, description_buffer.data(),
                           static_cast<DWORD>(description_buffer.size()), &needed)) {
    std::printf("description %ls\n", description->lpDescription ? description->lpDescription : L"");
  } else {
    std::printf("description error %lu\n", GetLastError());
  }

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> failure_buffer(needed + 64);
  auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure_buffer.data());
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, failure_buffer.data(),
                           static_cast<DWORD>(failure_buffer.size()), &needed)) {
    // Just the number of configured actions is printed, not their kinds or delays.
    std::printf("failure_actions %lu\n", failure->cActions);
  } else {
    std::printf("failure_actions error %lu\n", GetLastError());
  }
  std::fflush(stdout);
  CloseServiceHandle(service);
  return 0;
}

}  // namespace

// Exits with 2 for bad usage and 1 when a needed call fails. A control request that is refused
// still exits with 0, so callers must read its "result" line.
int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: service_control <name> control <code> | query | config\n");
    return 2;
  }
  SC_HANDLE manager =
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) {
    std::printf("error OpenSCManagerW %lu\n", GetLastError());
    return 1;
  }
  // Must come before the OpenServiceW below: the name argument is a mere placeholder for this
  // command and is never looked up.
  if (std::wcscmp(argv[2], L"starting") == 0) return PrintStarting(manager);
  if (std::wcscmp(argv[2], L"config") == 0) return PrintConfig(manager, argv[1]);
  // One handle serves both control and query, so a caller lacking any of these rights cannot even
  // query.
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
    // The code is read as decimal; text without leading digits gives 0.
    DWORD code = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    BOOL ok = ControlService(service, code, &status);
    // The status was zeroed first, so the state reads 0 if the call fails without filling it in.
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
    // Reached for an unknown command and for "control" without a code, but only once the service
    // has been opened; a name that cannot be opened ends with 1 instead.
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
