// Keeps a Wine prefix alive for the Windows end-to-end tests: Wine stops its
// services once the last ordinary process of the prefix has ended.
#include <windows.h>

int main() {
  Sleep(INFINITE);
  return 0;
}
