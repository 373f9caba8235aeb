// The program the benchmark starts, under helper and on its own. Its one
// argument chooses what it does:
//   stamp:<path>              writes the CLOCK_MONOTONIC time (ns) at which main
//                             began into <path>, then sleeps until killed
//   lines:<n>:<len>:<path>    writes <n> lines of <len> bytes plus a line feed
//                             to standard error, one write per line; then, if
//                             <path> is not empty, writes the nanoseconds from
//                             main to the last write into it; exits 0
//   spawn:<path>              the bare fork-and-exec baseline: reads the clock,
//                             forks, and the new process executes this program
//                             with stamp:<path>; once the stamp exists, kills
//                             and reaps it and prints the nanoseconds from the
//                             clock reading to the stamp on standard output
// Called directly (not under helper) it also times a command:
//   time <program> <args>...  forks, executes the program with its standard
//                             output on the null device, waits, and prints the
//                             nanoseconds from fork to reaping; fails if the
//                             program does
// Files are written to <path>.tmp and renamed, so a reader never sees half.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void WriteNumber(const std::string& path, long long value) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) _exit(120);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n", value);
  if (write(fd, text, static_cast<size_t>(n)) != n) _exit(121);
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) _exit(122);
}

long long ReadNumber(const std::string& path) {
  const timespec pause_time{0, 20 * 1000};
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32] = {};
      ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      if (n > 0) return std::atoll(text);
    }
    nanosleep(&pause_time, nullptr);
  }
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

bool Starts(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const long long begun = Now();
  const char* argument = argc > 1 ? argv[1] : "";

  if (Starts(argument, "stamp:")) {
    WriteNumber(argument + 6, begun);
    SleepForever();
  }

  if (Starts(argument, "lines:")) {
    char* rest = nullptr;
    long count = std::strtol(argument + 6, &rest, 10);
    long length = std::strtol(rest + 1, &rest, 10);
    std::string path = rest + 1;
    std::string line(static_cast<size_t>(length) + 1, 'x');
    line.back() = '\n';
    for (long i = 0; i < count; ++i) {
      // Each line starts with its index, so consecutive lines differ.
      char index[24];
      int n = std::snprintf(index, sizeof index, "%07ld ", i);
      std::memcpy(line.data(), index, static_cast<size_t>(std::min<long>(n, length)));
      size_t done = 0;
      while (done < line.size()) {
        ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written <= 0) return 1;
        done += static_cast<size_t>(written);
      }
    }
    if (!path.empty()) WriteNumber(path, Now() - begun);
    return 0;
  }

  if (Starts(argument, "spawn:")) {
    std::string path = argument + 6;
    std::string stamp_argument = "stamp:" + path;
    unlink(path.c_str());
    const long long before = Now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      char* child_argv[] = {argv[0], stamp_argument.data(), nullptr};
      execv("/proc/self/exe", child_argv);
      _exit(127);
    }
    long long stamped = ReadNumber(path);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::printf("%lld\n", stamped - before);
    return 0;
  }

  if (std::strcmp(argument, "time") == 0 && argc > 2) {
    const long long before = Now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const long long took = Now() - before;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%lld\n", took);
    return 0;
  }

  std::fprintf(stderr, "unknown argument\n");
  return 2;
}
