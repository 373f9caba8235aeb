// A named-pipe server that counts its clients, for the Windows end-to-end
// tests of the paths the service refuses to open:
//   pipe_server <name> <go-file>
// creates \\.\pipe\<name>, prints "listening" once a client could connect,
// accepts clients one after another until <go-file> exists, then prints
// "connections <n>".
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD kPollMilliseconds = 20;
constexpr DWORD kBufferBytes = 4096;

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  HANDLE connected_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connected_event == nullptr) return 1;
  unsigned connections = 0;
  bool announced = false;
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                   kBufferBytes, kBufferBytes, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::printf("error %lu\n", GetLastError());
      return 1;
    }
    OVERLAPPED overlapped{};
    ResetEvent(connected_event);
    overlapped.hEvent = connected_event;
    bool connected = false;
    if (!ConnectNamedPipe(pipe, &overlapped)) {
      const DWORD error = GetLastError();
      // A client that came (and maybe went) before the call counts too.
      connected = error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
      if (!connected && error != ERROR_IO_PENDING) {
        std::printf("error %lu\n", error);
        return 1;
      }
    }
    if (!announced) {
      std::printf("listening\n");
      std::fflush(stdout);
      announced = true;
    }
    while (!connected) {
      if (WaitForSingleObject(connected_event, kPollMilliseconds) == WAIT_OBJECT_0) {
        connected = true;
      } else if (Exists(argv[2])) {
        CancelIo(pipe);
        CloseHandle(pipe);
        std::printf("connections %u\n", connections);
        std::fflush(stdout);
        return 0;
      }
    }
    ++connections;
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
}
