// A program file held open, read-only, from the digest check to the launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace helper::platform {

// Move-only owner of an open program file. While it is open nobody else can
// write to the file (Windows: share mode FILE_SHARE_READ; Linux: a read lease
// where the kernel grants one), and the launch executes this very open file,
// so the file whose digest was accepted is the one that runs. The destructor
// releases any lease and closes the file.
class ProgramFile {
 public:
  struct Native;  // the backend's own state

  ProgramFile();
  explicit ProgramFile(std::unique_ptr<Native> native);
  ProgramFile(ProgramFile&&) noexcept;
  ProgramFile& operator=(ProgramFile&&) noexcept;
  ~ProgramFile();

  bool is_open() const { return native_ != nullptr; }

  // One blocking read from the current position. Returns 0 at the end of the
  // file (and, on Windows, on a broken-pipe report, which counts as the end).
  Result<std::size_t> Read(std::span<std::byte> buffer);

  // Gives up any lease early (the file stays open). Called once a launch
  // has returned, so writers are not held back while a script runs.
  void ReleaseLock();

  Native& native() { return *native_; }
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Opens `path` (absolute, or relative to the current directory) for reading
// only, never creating it. Fails on a NUL inside `path`, on anything that is
// not a regular file (without blocking on it or reading it), when the file
// cannot be opened for reading, or when it is open elsewhere for writing.
Result<ProgramFile> OpenProgramFileForReading(std::string_view path);

}  // namespace helper::platform
