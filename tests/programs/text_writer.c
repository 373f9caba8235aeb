// Waits until "<arg>.go" exists, then writes its built-in text to <arg> and
// stays until it is stopped. Its text is read from the program's own pages
// long after it started, so the file at <arg> tells which bytes ran.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kText[] = "the hashed program ran\n";

enum {
  kPollMicroseconds = 10000,
  kPollsBeforeGivingUp = 6000,  // a minute: the test that started it has gone
  kSecondsToStay = 600,
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char go[4096];
  snprintf(go, sizeof go, "%s.go", argv[1]);
  int polls = 0;
  while (access(go, F_OK) != 0) {
    if (++polls > kPollsBeforeGivingUp) return 3;
    usleep(kPollMicroseconds);
  }
  // Through a volatile pointer: the compiler may not fold the text into
  // the code, it is read from the program's read-only data now.
  const char* volatile text = kText;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text, strlen(text)) < 0) return 4;
  close(fd);
  sleep(kSecondsToStay);
  return 0;
}
