// Waits for processes to end, for the Windows end-to-end tests:
//   process_watch <pid>...
// opens every process first and prints "watching", then for each one, once
// it has ended: "exited <pid> code <exit code> at <exit time, 100 ns units>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  std::vector<HANDLE> processes;
  std::vector<unsigned long> ids;
  for (int i = 1; i < argc; ++i) {
    unsigned long id = std::strtoul(argv[i], nullptr, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
      std::printf("error OpenProcess %lu %lu\n", id, GetLastError());
      return 1;
    }
    processes.push_back(process);
    ids.push_back(id);
  }
  std::printf("watching\n");
  std::fflush(stdout);
  for (size_t i = 0; i < processes.size(); ++i) {
    WaitForSingleObject(processes[i], INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(processes[i], &code);
    FILETIME created, exited, kernel, user;
    GetProcessTimes(processes[i], &created, &exited, &kernel, &user);
    unsigned long long at = (static_cast<unsigned long long>(exited.dwHighDateTime) << 32) |
                            exited.dwLowDateTime;
    std::printf("exited %lu code %lu at %llu\n", ids[i], code, at);
    std::fflush(stdout);
  }
  return 0;
}
