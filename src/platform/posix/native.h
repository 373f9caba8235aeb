// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// The backend's state behind the platform layer's opaque owners.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "posix/unique_fd.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/result.h"

namespace helper::platform::posix {

// One blocking read of up to buffer.size() bytes, retried when a signal
// interrupts it. 0 is the end of the data.
Result<std::size_t> ReadBlocking(int fd, std::span<std::byte> buffer);

// The nice value the process started with: every thread of the service
// runs at it, and a launched child is given it.
int ProcessNiceValue();

// The descriptor limit the process started with, before
// PrepareServiceProcess raised its soft limit to the hard one. A launched
// child is given it back: programs that use select(), or loop over every
// descriptor up to the limit, expect the usual one.
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
DescriptorLimit StartingDescriptorLimit();

}  // namespace helper::platform::posix

namespace helper::platform {

struct ProgramFile::Native {
  posix::UniqueFd fd;
  bool leased = false;  // holds an F_RDLCK lease that must be given back
  struct stat held {};  // taken right after the lease: size and change time to compare
  bool script = false;  // begins with "#!": its interpreter reads it through /dev/fd/N

  // A file that cannot run in place (see posix/program_trust.h), and any
  // script, gets a memfd that Read fills with the very bytes it returns and
  // seals at the end of the file; the launch runs this copy, whatever
  // happens to the file.
  posix::UniqueFd copy;
  std::uint64_t copied = 0;
  bool copy_sealed = false;
};

struct PipeReadEnd::Native {
  posix::UniqueFd fd;
};

struct ChildProcess::Native {
  pid_t pid = -1;
  posix::UniqueFd pidfd;  // refers to this very process even after its id is reused
  bool reaped = false;
};

}  // namespace helper::platform

namespace helper::platform::posix {

// ProgramFile::Unchanged for the backend's own state. Only fcntl and fstat:
// safe in a forked child right before its exec. A sealed copy is always
// unchanged.
bool Unchanged(const ProgramFile::Native& file);

}  // namespace helper::platform::posix
