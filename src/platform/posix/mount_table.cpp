// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace helper::platform::posix {

// fdinfo, not statx: statx asks the file system for the file's attributes,
// which a server behind it may never give; the mount ID is the kernel's own.
std::optional<std::uint64_t> MountIdOf(int fd) {
  const std::string name = "/proc/self/fdinfo/" + std::to_string(fd);
  const int info = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return std::nullopt;
  std::array<char, 512> text{};  // pos, flags, mnt_id and ino come first
  const ssize_t n = ::read(info, text.data(), text.size() - 1);
  ::close(info);
  if (n <= 0) return std::nullopt;
  const char* found = std::strstr(text.data(), "\nmnt_id:");
  if (found == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long id = std::strtoull(found + 8, &end, 10);
  if (end == found + 8 || errno != 0) return std::nullopt;
  return id;
}

std::optional<MountEntry> FindOwnMount(std::uint64_t mount_id) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
  // ID, the parent's, major:minor, root, mount point, options, optional
  // fields up to "-", then the file system type.
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::uint64_t id = 0, parent = 0;
    std::string device;
    if (!(fields >> id >> parent >> device) || id != mount_id) continue;
    MountEntry entry;
    if (std::sscanf(device.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) return std::nullopt;
    std::string field;
    while (fields >> field && field != "-") {
    }
    if (field != "-" || !(fields >> entry.file_system)) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

}  // namespace helper::platform::posix
