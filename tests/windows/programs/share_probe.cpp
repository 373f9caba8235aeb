// Probes the share mode of a file another process holds open, for the
// Windows end-to-end tests:
//   share_probe <file> <go-file>
// prints "waiting", waits until <go-file> exists, then tries, in this order,
// and prints one line each with 0 for success or the error code:
//   write <error>    CreateFileW(GENERIC_WRITE, share read and write)
//   delete <error>   DeleteFileW
//   read <error>     CreateFileW(GENERIC_READ, FILE_SHARE_READ)
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  std::printf("waiting\n");
  std::fflush(stdout);
  while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(1);

  HANDLE writer = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  std::printf("write %lu\n", writer == INVALID_HANDLE_VALUE ? GetLastError() : 0ul);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  BOOL deleted = DeleteFileW(argv[1]);
  std::printf("delete %lu\n", deleted ? 0ul : GetLastError());

  HANDLE reader =
      CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::printf("read %lu\n", reader == INVALID_HANDLE_VALUE ? GetLastError() : 0ul);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  std::fflush(stdout);
  return 0;
}
