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

// The mount ID of the mount that `fd` was opened through, from
// /proc/self/fdinfo: the file system behind it is not asked.
std::optional<std::uint64_t> MountIdOf(int fd);

// Reads the table and opens the descriptor that watches it for changes, so
// that the descriptor is there from the start of the service and not only
// from its first start request on.
void LoadMountTable();

// The line of /proc/self/mountinfo with this mount ID; none for a mount of
// another namespace, or of no namespace (memfds, pipes, SysV shared memory).
// The table is read again only once the kernel reports that it changed.
std::optional<MountEntry> FindOwnMount(std::uint64_t mount_id);

}  // namespace helper::platform::posix
