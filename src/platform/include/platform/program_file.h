// A program file held open, read-only, from the digest check to the launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace helper::platform {

// Move-only owner of an open program file. The bytes that run are the bytes
// that Read returned, whoever owns the file:
// - Linux executes the held descriptor, kept from writers by a read lease,
//   only for a file nobody but root or the service's user can change below
//   it (owned by one of them with no group or other write bits, on a local
//   disk or tmpfs file system of the service's own mount namespace, under
//   directories that only they can change either). Any
//   other file, and any script (a file that begins with "#!"), runs from a
//   sealed in-memory copy of exactly those bytes, and no longer sees its own
//   path in /proc/self/exe or $ORIGIN.
// - Windows launches the file by the final path of the held handle, never by
//   the path the client gave, once that path, opened again, has led to the
//   held file itself, and keeps a command script held while it runs.
//   The file, its folder and every folder above it must be such that no
//   account but SYSTEM, Administrators, TrustedInstaller and the service's
//   own can change what the loader finds there; those folders stay held
//   until ReleaseLock.
// Files on network or user-space file systems are refused when opened: the
// server behind them could hand the hash one set of bytes and the loader
// another, or never answer. The destructor releases any lease and closes the file.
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
  // Linux: the bytes of a copied file also go to its in-memory copy, which is
  // sealed at the end of the file; a file that grows past its size at open
  // fails with EFBIG.
  Result<std::size_t> Read(std::span<std::byte> buffer);

  // The file's size in bytes when it was opened. Linux: as fstat gave it
  // on the held descriptor at the open, whatever happens to the file later.
  // Windows: as GetFileSizeEx gives it on the held handle, which the share
  // mode keeps from changing.
  std::uint64_t Size() const;

  // Whether the file is provably still the one that was opened and read.
  // Linux: a copy is sealed; for a file run in place, the read lease is
  // still held, never broken by a writer (the kernel lets a blocked writer
  // through once /proc/sys/fs/lease-break-time has passed), and size and
  // change time are what they were right after the lease was taken.
  // Windows: the share mode keeps the bytes as long as the handle; true
  // while the path the launch names still leads to the held file.
  // Asked before a running child is stopped for a launch.
  bool Unchanged() const;

  // Gives up any lease early (the file stays open), and on Windows the held
  // folders. Called once a launch has returned, so writers are not held back
  // while a script runs.
  void ReleaseLock();

  Native& native() { return *native_; }
  const Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Opens `path` (absolute, or relative to the current directory) for reading
// only, never creating it, if it is a regular file of `required_size` bytes.
// Fails on a NUL inside `path`, on anything that is not a regular file, on
// a file of any other size, when the file cannot be opened for reading, on
// Windows when it is open elsewhere for writing, on a network drive or when
// another account can change it or a folder above it.
// Linux: the path is walked one component at a time (posix/path_walk.h),
// entering only local disk, memory and overlay mounts of the service's own
// namespace, and the type and size are judged before the file is opened, so
// that no server, device or pseudo-file is ever asked anything.
Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size);

// The same, for the client of account key `account` (an opaque number the
// caller chooses per client account). Linux: a lookup that would wait in the
// kernel is made aside and bounded in time, and lookups still stuck are
// capped in all and per key; the two-argument form charges kAnyAccount.
constexpr std::uint64_t kAnyAccount = 0;
Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size,
                                              std::uint64_t account);

}  // namespace helper::platform
