// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// Whether a program file may run in place, or only from a private copy.
#pragma once

#include <sys/stat.h>

namespace helper::platform::posix {

// True only for a file whose bytes nobody but root (or the service's own
// user) can change below the descriptor the service holds: a regular file,
// owned by root or by the service's user with no write bits for group or
// others, reached through a mount of the service's own mount namespace, on
// ext2/3/4, XFS or Btrfs over real disks, or on tmpfs. `fd` is open for
// reading; `status` is its fstat. Anything that cannot be told is false.
// The directories above the file are the walk's to judge (path_walk.h).
bool RunsInPlace(int fd, const struct stat& status);

}  // namespace helper::platform::posix
