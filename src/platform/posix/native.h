// POSIX backend. Implementation here must contain only POSIX / Linux code.
// The backend's state behind the platform layer's opaque owners.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "posix/unique_fd.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/result.h"

namespace helper::platform::posix {

// One blocking read of up to buffer.size() bytes, retried when a signal
// interrupts it. 0 is the end of the data.
Result<std::size_t> ReadBlocking(int fd, std::span<std::byte> buffer);

// The nice value the process started with, before any thread lowered its
// own priority; a launched child is given this one back.
int ProcessNiceValue();

}  // namespace helper::platform::posix

namespace helper::platform {

struct ProgramFile::Native {
  posix::UniqueFd fd;
  bool leased = false;  // holds an F_RDLCK lease that must be given back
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
