// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/lookup_process.h"

#include <linux/close_range.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/error_text.h"

namespace helper::platform::posix {
namespace {

// The lookup process's stack, with its task at the bottom. It lives until
// the process is reaped, however long the kernel holds it.
constexpr std::size_t kMappingBytes = 64 * 1024;

struct LookupTask {
  int directory = -1;
  int socket = -1;
  open_how how{};
  char name[NAME_MAX + 1] = {};
};

struct LookupProcess {
  pid_t pid = -1;
  void* mapping = nullptr;
  std::uint64_t account = 0;
};

struct LookupProcesses {
  std::mutex lock;
  std::vector<LookupProcess> live;
};

// Never destroyed: a stuck process may outlive every static of the service.
LookupProcesses& TheLookupProcesses() {
  static auto* processes = new LookupProcesses;
  return *processes;
}

// A system call that leaves errno alone: the lookup process shares the
// memory, and so the errno, of the thread that made it.
[[gnu::always_inline]] inline long RawSyscall(long number, long a, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the lookup process needs raw system calls for this architecture"
#endif
}

// The lookup process: no library calls, no allocation, signals blocked.
// Its descriptor table is a copy of the service's, so it first closes all
// but the directory and its socket: stuck, it holds nothing else.
[[gnu::no_sanitize("address", "undefined"), gnu::no_stack_protector]] int RunLookup(void* argument) {
  const LookupTask* task = static_cast<const LookupTask*>(argument);
  const unsigned low = static_cast<unsigned>(std::min(task->directory, task->socket));
  const unsigned high = static_cast<unsigned>(std::max(task->directory, task->socket));
  if (low > 0) RawSyscall(SYS_close_range, 0, low - 1, 0);
  if (high > low + 1) RawSyscall(SYS_close_range, low + 1, high - 1, 0);
  RawSyscall(SYS_close_range, high + 1, ~0U, 0);

  const long fd = RawSyscall(SYS_openat2, task->directory, reinterpret_cast<long>(task->name),
                            reinterpret_cast<long>(&task->how), sizeof task->how);
  int error = fd < 0 ? static_cast<int>(-fd) : 0;
  iovec data{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = reinterpret_cast<cmsghdr*>(control);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int found = static_cast<int>(fd);
    __builtin_memcpy(CMSG_DATA(rights), &found, sizeof found);
  }
  RawSyscall(SYS_sendmsg, task->socket, reinterpret_cast<long>(&message), MSG_NOSIGNAL);
  RawSyscall(SYS_exit_group, 0);
  return 0;
}

// Reaps the lookup processes that have ended and frees their stacks.
void ReapEnded(LookupProcesses& processes) {
  auto& live = processes.live;
  live.erase(std::remove_if(live.begin(), live.end(),
                            [](const LookupProcess& process) {
                              int status = 0;
                              const pid_t ended = ::waitpid(process.pid, &status, WNOHANG);
                              if (ended != process.pid && !(ended < 0 && errno == ECHILD)) return false;
                              ::munmap(process.mapping, kMappingBytes);
                              return true;
                            }),
             live.end());
}

bool WithinCaps(const LookupProcesses& processes, std::uint64_t account) {
  if (processes.live.size() >= static_cast<std::size_t>(kMaxLookupProcesses)) return false;
  const auto mine = std::count_if(processes.live.begin(), processes.live.end(),
                                  [&](const LookupProcess& process) { return process.account == account; });
  return mine < kMaxLookupProcessesPerAccount;
}

// ThreadSanitizer takes every clone() for a fork and resets its own state in
// the new process, which here would share the service's memory: a build
// under it forks instead (and pays for the copy).
#if defined(__SANITIZE_THREAD__)
#define HELPER_LOOKUP_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELPER_LOOKUP_BY_FORK 1
#endif
#endif

// Starts the lookup process on `mapping`; its pid, or the failure.
Result<pid_t> Spawn(void* mapping) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // inherited: no handler ever runs in it
#ifdef HELPER_LOOKUP_BY_FORK
  const pid_t pid = ::fork();
  if (pid == 0) RunLookup(mapping);  // never returns
#else
  char* top = static_cast<char*>(mapping) + kMappingBytes;
  const pid_t pid = ::clone(RunLookup, top, CLONE_VM | SIGCHLD, mapping);
#endif
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return OsError{static_cast<std::uint32_t>(error)};
  return pid;
}

// The answer on `socket` by `deadline`: the descriptor, or why there is none.
// `ended` tells that the lookup process has answered, or ended without.
Result<UniqueFd> Answer(int socket, std::chrono::steady_clock::time_point deadline, bool& ended) {
  ended = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return OsError{ETIMEDOUT};
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready == 0) return OsError{ETIMEDOUT};
    if (ready > 0) break;
    // EINTR, or an errno the lookup process wrote: poll again.
  }
  ended = true;
  int error = 0;
  iovec data{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof error)) return OsError{EIO};  // ended without an answer
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return OsError{static_cast<std::uint32_t>(error != 0 ? error : EIO)};
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> LookUpAside(int directory, const std::string& name, std::uint64_t flags, std::uint64_t resolve,
                             std::chrono::steady_clock::time_point deadline, std::uint64_t account) {
  if (name.size() > NAME_MAX) return OsError{ENAMETOOLONG};
  LookupProcesses& processes = TheLookupProcesses();
  {
    std::lock_guard<std::mutex> hold(processes.lock);
    ReapEnded(processes);
    if (!WithinCaps(processes, account)) return OsError{EAGAIN};
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return LastOsError();
  UniqueFd mine(ends[0]);
  UniqueFd theirs(ends[1]);
  void* mapping = ::mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return LastOsError();
  auto* task = new (mapping) LookupTask;
  task->directory = directory;
  task->socket = theirs.get();
  task->how.flags = flags;
  task->how.resolve = resolve;
  std::memcpy(task->name, name.data(), name.size());

  Result<pid_t> pid = OsError{EAGAIN};
  {
    // Counted before it runs, so that concurrent starts cannot pass the caps.
    std::lock_guard<std::mutex> hold(processes.lock);
    if (WithinCaps(processes, account)) pid = Spawn(mapping);
    if (!pid) {
      ::munmap(mapping, kMappingBytes);
      return pid.error();
    }
    processes.live.push_back(LookupProcess{pid.value(), mapping, account});
  }
  theirs.reset();  // the lookup process has its own copy
  bool ended = false;
  Result<UniqueFd> found = Answer(mine.get(), deadline, ended);
  if (ended) {
    // It answered: all it has left is its exit.
    int status = 0;
    while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    ::kill(pid.value(), SIGKILL);  // ends as soon as the kernel lets it go
  }
  std::lock_guard<std::mutex> hold(processes.lock);
  ReapEnded(processes);
  return found;
}

}  // namespace helper::platform::posix
