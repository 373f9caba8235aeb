// A DLL that leaves a mark beside itself when a process loads it: the file
// "helper-mark.<kind>", holding the process's id. Built twice with the same
// file name: as the library the marked probe imports ("trusted"), and as one
// planted beside a copy of the probe ("planted"), which must never load.
#include <windows.h>

#ifndef HELPER_MARK_KIND
#error "HELPER_MARK_KIND names the mark"
#endif

extern "C" __declspec(dllexport) const char* helper_mark_kind() { return HELPER_MARK_KIND; }

namespace {

void LeaveMark(HINSTANCE self) {
  constexpr wchar_t kMarkName[] = L"helper-mark." HELPER_MARK_KIND;
  wchar_t path[MAX_PATH + sizeof kMarkName / sizeof(wchar_t)];
  const DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  DWORD folder_end = length;
  while (folder_end > 0 && path[folder_end - 1] != L'\\') --folder_end;
  for (DWORD i = 0; i < sizeof kMarkName / sizeof(wchar_t); ++i) path[folder_end + i] = kMarkName[i];
  HANDLE mark = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return;
  char text[16];
  DWORD pid = ::GetCurrentProcessId();
  int used = 0;
  char digits[16];
  do {
    digits[used++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  for (int i = 0; i < used; ++i) text[i] = digits[used - 1 - i];
  DWORD written = 0;
  ::WriteFile(mark, text, static_cast<DWORD>(used), &written, nullptr);
  ::CloseHandle(mark);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMark(self);
  return TRUE;
}
