// Lists the scheduling priority of every thread of one process, for the
// Windows end-to-end tests:
//   thread_priorities <pid>
// prints "thread <id> priority <GetThreadPriority>" for each thread, then
// "threads <count>"; "error ..." and status 1 when one cannot be read.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const DWORD process_id = std::strtoul(argv[1], nullptr, 10);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    std::printf("error CreateToolhelp32Snapshot %lu\n", GetLastError());
    return 1;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process_id) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) {
      std::printf("error OpenThread %lu %lu\n", entry.th32ThreadID, GetLastError());
      return 1;
    }
    std::printf("thread %lu priority %d\n", entry.th32ThreadID, GetThreadPriority(thread));
    CloseHandle(thread);
    ++count;
  }
  CloseHandle(snapshot);
  std::printf("threads %d\n", count);
  return 0;
}
