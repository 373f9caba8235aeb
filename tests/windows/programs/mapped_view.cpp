// A writer that keeps a writable view of a file and no handle to it, for the
// Windows end-to-end tests:
//   mapped_view <file> <go-file>
// opens <file> for reading and writing, maps all of it into a writable
// view, closes the file and mapping handles (the view keeps the mapping
// alive), prints "mapped", and keeps the view until <go-file> exists.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error open %lu\n", GetLastError());
    return 1;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) {
    std::printf("error mapping %lu\n", GetLastError());
    return 1;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    std::printf("error view %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(mapping);
  CloseHandle(file);
  std::printf("mapped\n");
  std::fflush(stdout);
  while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(1);
  UnmapViewOfFile(view);
  return 0;
}
