// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace helper::platform::posix {
namespace {

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U  // Linux 5.8
#endif

std::optional<std::uint64_t> MountIdFromFdinfo(int fd) {
  std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  std::uint64_t value = 0;
  while (fdinfo >> key) {
    if (key == "mnt_id:" && fdinfo >> value) return value;
    fdinfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> MountIdOf(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0) {
    return status.stx_mnt_id;
  }
  return MountIdFromFdinfo(fd);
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
