// Finds its library next to itself ($ORIGIN in its run path), says so on
// standard error and stays until it is stopped.
#include <unistd.h>

const char* OriginLibraryGreeting(void);

enum { kSecondsToStay = 600 };

int main(void) {
  const char* greeting = OriginLibraryGreeting();
  const char* end = greeting;
  while (*end) ++end;
  if (write(STDERR_FILENO, greeting, (size_t)(end - greeting)) < 0) return 1;
  sleep(kSecondsToStay);
  return 0;
}
