// Launching the single child program, and ending it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/program_file.h"
#include "platform/result.h"

namespace helper::platform {

// The read end of a child's standard-error pipe. Move-only; the destructor
// closes it. Owned by the one StderrReader that drains it.
class PipeReadEnd {
 public:
  struct Native;

  PipeReadEnd();
  explicit PipeReadEnd(std::unique_ptr<Native> native);
  PipeReadEnd(PipeReadEnd&&) noexcept;
  PipeReadEnd& operator=(PipeReadEnd&&) noexcept;
  ~PipeReadEnd();

  // One blocking read of up to buffer.size() bytes. 0 means end of stream:
  // every write end is closed (Windows also maps ERROR_BROKEN_PIPE and
  // ERROR_NO_DATA to 0). Any other failure is an error.
  Result<std::size_t> Read(std::span<std::byte> buffer);

 private:
  std::unique_ptr<Native> native_;
};

// A launched child process. Move-only; the destructor releases the handles
// (on Windows also a command script held for the child) and never
// terminates the process: only TerminateAndWait does.
class ChildProcess {
 public:
  struct Native;

  ChildProcess();
  explicit ChildProcess(std::unique_ptr<Native> native);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Terminates the process (Windows: exit code 1; Linux: SIGKILL) and waits
  // without a time limit until it has ended, reaping it, then lets go of a
  // command script held for it. A process that has already ended counts as
  // ended; failures are ignored.
  void TerminateAndWait();

 private:
  std::unique_ptr<Native> native_;
};

struct LaunchOptions {
  // The program path exactly as the client gave it (argv[0] on Linux; the
  // quoted program name of the command line on Windows).
  std::string_view program_path;
  // The single argument. The caller has already refused a NUL in it.
  std::string_view argument;
  // The open file whose digest was accepted, read to its end. Linux executes
  // this very descriptor, or a script's sealed copy, and refuses the launch
  // (ETXTBSY) when the file is no longer provably unchanged right before the
  // exec; Windows runs the file its handle names (its final path), and a
  // command script's handle stays open, shared for reading only, in the
  // ChildProcess until the child is stopped.
  ProgramFile* program_file = nullptr;
};

struct LaunchedChild {
  ChildProcess process;
  PipeReadEnd stderr_read;  // the child's standard error; hand to the reader
};

// A launched child, or why the launch failed, already as the text for the
// client and the log.
using LaunchResult = Result<LaunchedChild, TextError>;

// Starts the program with standard input and output inherited from the
// service (a null device where the service has none), standard error on a new
// pipe, and no other handle or descriptor inherited. Returns only once the
// outcome is known: on Linux an exec that fails in the child comes back here
// as that failure, never as a launched process.
LaunchResult LaunchProcess(const LaunchOptions& options);

}  // namespace helper::platform
