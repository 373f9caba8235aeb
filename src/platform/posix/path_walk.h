// POSIX backend. Implementation here must contain only POSIX / Linux code.
// The walk from a path a client names to the file it ends on, asking nothing
// of any file system that is not known to answer from this machine alone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "posix/unique_fd.h"

namespace helper::platform::posix {

struct WalkedPath {
  UniqueFd location;  // O_PATH: the file itself was never opened
  struct stat status {};
  // Every directory from / down to the file (as /proc/<pid>/exe would show
  // it) is owned by root or the service's user and writable by nobody else.
  bool root_only_directories = false;
};

// A walk still going after this long waits on something other than a
// disk: a cold lookup on a local disk costs a few reads per component (tens
// of milliseconds on a spinning disk), so a usual path, however cold, is
// walked well within it, and a client held on a directory lock is answered
// in a third of a second.
constexpr std::chrono::milliseconds kWalkDeadline{300};

// Components a walk resolves, those of link targets, "." and ".." included:
// far more than any program's path, far fewer than a 4 KiB path and 40
// links can name.
constexpr int kMaxWalkComponents = 256;

// Resolves `path` (absolute, or relative to the current directory) one
// component at a time, following symbolic links itself (at most 40), and
// judges each mount it steps onto before it looks up anything inside it:
// only ext2/3/4, XFS, Btrfs, tmpfs, devtmpfs and overlay mounts of the service's own
// mount namespace are entered. Magic links (/proc/<pid>/root, /fd/<n>) are
// never followed. Fails with EISDIR where the path ends on a directory, and
// with EREMOTE on a mount of any other kind or namespace.
// Each component is looked up first from the kernel's cache alone; one the
// kernel would have to wait for is looked up aside (lookup_process.h),
// charged to `account`, and the walk fails with ETIMEDOUT past
// kWalkDeadline, or with EAGAIN at once while too many lookups are stuck.
// The walk holds two descriptors at a time, whatever the depth, and fails
// with ELOOP past kMaxWalkComponents. It fails with EACCES, before it looks
// inside, on a path that would leave by ".." a directory others may not
// search, so that what is in it tells nothing.
Result<WalkedPath> WalkPath(const std::string& path, std::uint64_t account = 0);

// Keeps `location` open until the next call: the file's name and those of
// the directories above it stay in the kernel's cache, so that the next
// start of the same program takes no directory lock.
void KeepInCache(UniqueFd location);

// Whether this directory, or file, can be changed by root or the service's
// own user alone: owned by one of them, no write bits for group or others
// (an ACL that grants writing shows in the group bits).
bool OnlyOwnerWrites(const struct stat& status);

}  // namespace helper::platform::posix
