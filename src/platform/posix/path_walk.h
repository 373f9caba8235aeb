// POSIX backend. Implementation here must contain only POSIX / Linux code.
// The walk from a path a client names to the file it ends on, asking nothing
// of any file system that is not known to answer from this machine alone.
#pragma once

#include <sys/stat.h>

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

// Resolves `path` (absolute, or relative to the current directory) one
// component at a time, following symbolic links itself (at most 40), and
// judges each mount it steps onto before it looks up anything inside it:
// only ext2/3/4, XFS, Btrfs, tmpfs, devtmpfs and overlay mounts of the service's own
// mount namespace are entered. Magic links (/proc/<pid>/root, /fd/<n>) are
// never followed. Fails with EISDIR where the path ends on a directory, and
// with EREMOTE on a mount of any other kind or namespace.
Result<WalkedPath> WalkPath(const std::string& path);

// Whether this directory, or file, can be changed by root or the service's
// own user alone: owned by one of them, no write bits for group or others
// (an ACL that grants writing shows in the group bits).
bool OnlyOwnerWrites(const struct stat& status);

}  // namespace helper::platform::posix
