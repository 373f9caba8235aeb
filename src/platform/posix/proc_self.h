// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// The service's own /proc/self/fd and /proc/self/fdinfo, opened once.
#pragma once

#include "posix/unique_fd.h"

namespace helper::platform::posix {

// Opens both directories; called while the service starts. From then on a
// name in them is looked up below a held descriptor, never through /proc,
// whose directory lock any user can have the kernel queue behind.
void OpenProcSelf();

// open("/proc/self/fd/<fd>", flags): a new open file of what `fd` refers to.
UniqueFd ReopenDescriptor(int fd, int flags);

// open("/proc/self/fdinfo/<fd>", O_RDONLY).
UniqueFd OpenDescriptorInfo(int fd);

}  // namespace helper::platform::posix
