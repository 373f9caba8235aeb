// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// The mount a file is reached through, as the service's own mount namespace
// lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace helper::platform::posix {

struct MountEntry {
  std::string file_system;  // the type, e.g. "ext4"
  unsigned major = 0;       // the device that /proc/self/mountinfo names
  unsigned minor = 0;
};

// The mount ID of the mount that `fd` was opened through (statx, or
// /proc/self/fdinfo where statx does not report it).
std::optional<std::uint64_t> MountIdOf(int fd);

// The line of /proc/self/mountinfo with this mount ID; none for a mount of
// another namespace, or of no namespace (memfds, pipes, SysV shared memory).
std::optional<MountEntry> FindOwnMount(std::uint64_t mount_id);

}  // namespace helper::platform::posix
