// POSIX backend. Implementation here must contain only POSIX / Linux code.
// The backend's state behind the platform layer's opaque owners.
#pragma once

#include <sys/types.h>

#include "platform/posix/unique_fd.h"
#include "platform/process.h"
#include "platform/program_file.h"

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
