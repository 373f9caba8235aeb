// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "posix/native.h"

extern char** environ;

namespace helper::platform::posix {
namespace {

// The kernel's own record for rt_sigaction: glibc's wrapper (and a
// sanitizer's interceptor of it) would keep state in the shared memory.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr std::size_t kKernelSigsetBytes = sizeof(std::uint64_t);

// Runs in the new process, which shares the service's memory and the
// launching thread's stack guard and thread-local storage until its exec:
// only system calls made directly (no allocation, no locks, nothing a
// sanitizer intercepts), and no write to the service's memory. Every signal
// is blocked on entry. Never returns.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ExecChild(void* raw) {
  ExecRequest& request = *static_cast<ExecRequest*>(raw);

  // A fresh program starts with default dispositions and an empty mask,
  // whatever the service ignores or blocks for itself. Every signal stays
  // blocked until each has its default action, so no handler of the service
  // ever runs here.
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, kKernelSigsetBytes);
  }
  const std::uint64_t empty = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kKernelSigsetBytes);

  // The child runs at the service's own priority. The launching thread runs
  // at it already (a nice value belongs to the thread and is inherited), so
  // this needs no privilege; it only keeps the rule in one place.
  syscall(SYS_setpriority, PRIO_PROCESS, 0, request.nice_value);
  // The descriptor limit the service started with, not the raised one.
  // Lowering a soft limit needs no privilege.
  if (request.descriptor_limit.rlim_max != 0) {
    syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &request.descriptor_limit, nullptr);
  }

  // Standard input and output stay the service's own (the null device where
  // it has none); standard error becomes the pipe.
  int error = 0;
  if (request.stderr_write != STDERR_FILENO && syscall(SYS_dup3, request.stderr_write, STDERR_FILENO, 0) < 0) {
    error = errno;
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (error == 0 && syscall(SYS_fcntl, fd, F_SETFD, 0) < 0) error = errno;
  }

  // Nothing else crosses the exec: every other descriptor becomes
  // close-on-exec.
  if (error == 0 && syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < request.fd_limit; ++fd) {
      const long flags = syscall(SYS_fcntl, fd, F_GETFD);
      if (flags >= 0) syscall(SYS_fcntl, fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (error == 0 && request.is_script && syscall(SYS_fcntl, request.exec_fd, F_SETFD, 0) < 0) error = errno;

  // The last look at a file run in place: a lease broken since the running
  // child was stopped means a writer may have got through. From the exec on,
  // the kernel itself refuses writers of a running program (and an exec of a
  // file that is open for writing fails with ETXTBSY). A sealed copy cannot
  // change at all.
  if (error == 0 && !posix::Unchanged(*request.program)) error = ETXTBSY;

  if (error == 0) {
    // The very file whose digest was accepted, never a path lookup.
    syscall(SYS_execveat, request.exec_fd, "", request.argv, environ, AT_EMPTY_PATH);
    error = errno;
  }
  if (error == 0) error = EIO;
  while (syscall(SYS_write, request.status_write, &error, sizeof error) < 0 && errno == EINTR) {
  }
  syscall(SYS_exit_group, 127);
  return 127;
}

// The new process's stack: mapped for each launch, with a page below it that
// cannot be touched, so an overflow ends the new process instead of writing
// over the service's memory.
class SpawnStack {
 public:
  static constexpr std::size_t kBytes = 128 * 1024;

  SpawnStack() {
    const long page = sysconf(_SC_PAGESIZE);
    guard_ = static_cast<std::size_t>(page > 0 ? page : 4096);
    void* mapped = mmap(nullptr, kBytes + guard_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<char*>(mapped);
    if (mprotect(base_, guard_, PROT_NONE) != 0) {
      munmap(base_, kBytes + guard_);
      base_ = nullptr;
    }
  }
  SpawnStack(const SpawnStack&) = delete;
  SpawnStack& operator=(const SpawnStack&) = delete;
  ~SpawnStack() {
    if (base_ != nullptr) munmap(base_, kBytes + guard_);
  }

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + guard_ + kBytes; }  // stacks grow down

 private:
  char* base_ = nullptr;
  std::size_t guard_ = 0;
};

// ThreadSanitizer takes every clone() for a fork and resets its own state in
// the new process, which here shares the service's memory: a build under it
// forks instead (and pays for the copy).
#if defined(__SANITIZE_THREAD__)
#define HELPER_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELPER_SPAWN_BY_FORK 1
#endif
#endif

pid_t Spawn(ExecRequest& request, const SpawnStack& stack) {
#ifdef HELPER_SPAWN_BY_FORK
  (void)stack;
  const pid_t pid = fork();
  if (pid == 0) ExecChild(&request);
  return pid;
#else
  // The new process shares the service's memory instead of copying its page
  // tables, so a launch costs the same however much the service holds, and
  // the other threads' page faults never wait on a copy. This thread stays
  // suspended until the new process has executed the program or ended
  // (CLONE_VFORK); the others run on.
  return clone(ExecChild, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
#endif
}

// Blocks every signal in the calling thread, the ones the C library keeps
// for itself included, until it goes: the new process starts with this mask,
// so nothing runs a handler of the service in the shared memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, kKernelSigsetBytes);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, kKernelSigsetBytes);
  }

 private:
  std::uint64_t saved_ = 0;
};

}  // namespace

pid_t SpawnProgram(ExecRequest& request) {
  SpawnStack stack;
  if (!stack.valid()) {
    errno = ENOMEM;
    return -1;
  }
  AllSignalsBlocked blocked;
  return Spawn(request, stack);
}

}  // namespace helper::platform::posix
