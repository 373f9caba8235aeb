// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"
#include "posix/native.h"

extern char** environ;

namespace helper::platform {
namespace {

using posix::UniqueFd;

constexpr int kStderrPipeCapacity = 65536;

TextError FailureFromErrno(int error) {
  return TextError{SystemErrorText(static_cast<std::uint32_t>(error))};
}

int OpenFileDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 1u << 20) {
    return static_cast<int>(limit.rlim_cur);
  }
  return 1 << 16;
}

// Runs in the forked child: only async-signal-safe calls, no allocation, no
// locks. Never returns. `exec_fd` is the held program file, or its sealed
// copy; a script's interpreter reads it through /dev/fd/N, so for a script
// that descriptor has to survive the exec.
[[noreturn]] void ExecChild(const ProgramFile::Native& program, int exec_fd, bool is_script,
                            int stderr_write, int status_write, char* const argv[], int fd_limit,
                            int nice_value, const rlimit& descriptor_limit) {
  // DANGER: no calls to malloc or locks are allowed from now on.

  // A fresh program starts with default dispositions and an empty mask,
  // whatever the service ignores or blocks for itself.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The child runs at the service's own priority. The launching thread runs
  // at it already (a nice value belongs to the thread and is inherited), so
  // this needs no privilege; it only keeps the rule in one place.
  setpriority(PRIO_PROCESS, 0, nice_value);
  // The descriptor limit the service started with, not the raised one.
  // Lowering a soft limit needs no privilege.
  if (descriptor_limit.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &descriptor_limit);

  // Standard input and output stay the service's own (the null device where
  // it has none); standard error becomes the pipe.
  int error = 0;
  if (dup2(stderr_write, STDERR_FILENO) < 0) error = errno;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (error == 0 && fcntl(fd, F_SETFD, 0) < 0) error = errno;
  }

  // Nothing else crosses the exec: every other descriptor becomes
  // close-on-exec (the status pipe already is, and reports the outcome).
  if (error == 0 && syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (error == 0 && is_script && fcntl(exec_fd, F_SETFD, 0) < 0) error = errno;

  // The last look at a file run in place: a lease broken since the running
  // child was stopped means a writer may have got through. From the exec on,
  // the kernel itself refuses writers of a running program (and an exec of a
  // file that is open for writing fails with ETXTBSY). A sealed copy cannot
  // change at all.
  if (error == 0 && !posix::Unchanged(program)) error = ETXTBSY;

  if (error == 0) {
    // The very file whose digest was accepted, never a path lookup.
    syscall(SYS_execveat, exec_fd, "", argv, environ, AT_EMPTY_PATH);
    error = errno;
  }
  while (write(status_write, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

PipeReadEnd::PipeReadEnd() = default;
PipeReadEnd::PipeReadEnd(std::unique_ptr<Native> native) : native_(std::move(native)) {}
PipeReadEnd::PipeReadEnd(PipeReadEnd&&) noexcept = default;
PipeReadEnd& PipeReadEnd::operator=(PipeReadEnd&&) noexcept = default;
PipeReadEnd::~PipeReadEnd() = default;

Result<std::size_t> PipeReadEnd::Read(std::span<std::byte> buffer) {
  return posix::ReadBlocking(native_->fd.get(), buffer);
}

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

void ChildProcess::TerminateAndWait() {
  if (!native_ || native_->reaped) return;
  // The child stays unreaped until here, so neither its pidfd nor its pid can
  // refer to another process. A child that already exited ignores the signal.
  if (native_->pidfd.valid()) {
    syscall(SYS_pidfd_send_signal, native_->pidfd.get(), SIGKILL, nullptr, 0u);
  } else {
    ::kill(native_->pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  native_->reaped = true;
}

LaunchResult LaunchProcess(const LaunchOptions& options) {
  std::string program_path(options.program_path);
  std::string argument(options.argument);
  char* argv[] = {program_path.data(), argument.data(), nullptr};
  const ProgramFile::Native& program = options.program_file->native();
  // A copy is complete only once the file was read to its end.
  if (program.copy.valid() && !program.copy_sealed) return FailureFromErrno(EINVAL);
  const bool is_script = program.script;
  const int exec_fd = program.copy.valid() ? program.copy.get() : program.fd.get();
  const int fd_limit = OpenFileDescriptorLimit();
  const int nice_value = posix::ProcessNiceValue();
  const posix::DescriptorLimit starting = posix::StartingDescriptorLimit();
  rlimit descriptor_limit{};
  descriptor_limit.rlim_cur = starting.soft;
  descriptor_limit.rlim_max = starting.hard;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return FailureFromErrno(errno);
  UniqueFd stderr_read(fds[0]), stderr_write(fds[1]);
  fcntl(stderr_write.get(), F_SETPIPE_SZ, kStderrPipeCapacity);

  // Carries errno of a failed exec back from the child; closes on success.
  if (pipe2(fds, O_CLOEXEC) != 0) return FailureFromErrno(errno);
  UniqueFd status_read(fds[0]), status_write(fds[1]);

  pid_t pid = fork();
  if (pid < 0) return FailureFromErrno(errno);
  if (pid == 0) {
    ExecChild(program, exec_fd, is_script, stderr_write.get(), status_write.get(), argv, fd_limit,
              nice_value, descriptor_limit);
  }

  // Only the child may hold the write ends now: the reader sees the end of
  // the stream once the child (and whatever inherited its stderr) is gone,
  // and the status pipe reports end of file once the exec succeeded.
  stderr_write.reset();
  status_write.reset();

  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return FailureFromErrno(n == sizeof exec_error ? exec_error : EIO);
  }

  auto native = std::make_unique<ChildProcess::Native>();
  native->pid = pid;
  native->pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)));
  auto pipe_native = std::make_unique<PipeReadEnd::Native>();
  pipe_native->fd = std::move(stderr_read);
  return LaunchedChild{ChildProcess(std::move(native)), PipeReadEnd(std::move(pipe_native))};
}

}  // namespace helper::platform
