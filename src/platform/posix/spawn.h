// POSIX backend. Implementation here must contain only POSIX / Linux code.
// Starting the new process that executes the held program file.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "platform/program_file.h"

namespace helper::platform::posix {

// What the new process needs to become the program, prepared by the
// launching thread.
struct ExecRequest {
  const ProgramFile::Native* program = nullptr;
  // The held program file, or its sealed copy; a script's interpreter reads
  // it through /dev/fd/N, so for a script that descriptor has to survive the
  // exec.
  int exec_fd = -1;
  bool is_script = false;
  int stderr_write = -1;
  char* const* argv = nullptr;
  int fd_limit = 0;
  int nice_value = 0;
  rlimit descriptor_limit{};
  // Close-on-exec: carries errno of a failed exec back, closes on success.
  int status_write = -1;
};

// Starts the new process, which resets its signals, takes the service's
// priority and starting descriptor limit, puts `stderr_write` on standard
// error, lets no other descriptor cross the exec, checks the file once more
// and executes it; a failure's errno goes to `status_write`. Returns once
// the new process has executed the program or ended: its pid, or -1 with
// errno. The new process shares the launching process's memory until its
// exec, so a launch costs the same however much the service holds.
pid_t SpawnProgram(ExecRequest& request);

}  // namespace helper::platform::posix
