// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"
#include "posix/native.h"
#include "posix/spawn.h"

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

  posix::ExecRequest request;
  request.program = &program;
  request.is_script = program.script;
  request.exec_fd = program.copy.valid() ? program.copy.get() : program.fd.get();
  request.argv = argv;
  request.fd_limit = OpenFileDescriptorLimit();
  request.nice_value = posix::ProcessNiceValue();
  const posix::DescriptorLimit starting = posix::StartingDescriptorLimit();
  request.descriptor_limit.rlim_cur = starting.soft;
  request.descriptor_limit.rlim_max = starting.hard;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return FailureFromErrno(errno);
  UniqueFd stderr_read(fds[0]), stderr_write(fds[1]);
  fcntl(stderr_write.get(), F_SETPIPE_SZ, kStderrPipeCapacity);
  request.stderr_write = stderr_write.get();

  // Carries errno of a failed exec back from the child; closes on success.
  if (pipe2(fds, O_CLOEXEC) != 0) return FailureFromErrno(errno);
  UniqueFd status_read(fds[0]), status_write(fds[1]);
  request.status_write = status_write.get();

  const pid_t pid = posix::SpawnProgram(request);
  if (pid < 0) return FailureFromErrno(errno);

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
