// A program that imports the suite's marking DLL (mark_library.cpp), found
// by the loader in the program's own folder first. Writes
// "marked <pid> <kind of the DLL that loaded>" to standard error, then waits
// until it is ended.
#include <windows.h>

#include <cstdio>

extern "C" __declspec(dllimport) const char* helper_mark_kind();

int main() {
  std::fprintf(stderr, "marked %lu %s\n", ::GetCurrentProcessId(), helper_mark_kind());
  std::fflush(stderr);
  ::Sleep(INFINITE);
  return 0;
}
