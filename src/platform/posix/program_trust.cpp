// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/program_trust.h"

#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "posix/block_devices.h"
#include "posix/mount_table.h"
#include "posix/path_walk.h"

namespace helper::platform::posix {
namespace {

namespace fs = std::filesystem;

// Every device of the Btrfs file system `fd` is on, by its fsid in sysfs:
// the major:minor that mountinfo shows for Btrfs is an anonymous one.
bool BtrfsEndsInRealDisks(int fd) {
  btrfs_ioctl_fs_info_args info {};
  if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return false;
  const unsigned char* id = info.fsid;
  char uuid[37];
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                id[14], id[15]);
  std::error_code error;
  bool any = false;
  fs::directory_iterator device(fs::path("/sys/fs/btrfs") / uuid / "devices", error);
  for (; !error && device != fs::directory_iterator(); device.increment(error)) {
    if (!SysfsDeviceEndsInRealDisks(device->path().string())) return false;
    any = true;
  }
  return any && !error;
}

}  // namespace

bool RunsInPlace(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode) || !OnlyOwnerWrites(status)) return false;
  // A mount that this namespace does not list belongs to another namespace
  // (a /proc/<pid>/root/... path), or to none (a memfd, shared memory).
  const std::optional<std::uint64_t> mount_id = MountIdOf(fd);
  if (!mount_id) return false;
  const std::optional<MountEntry> mount = FindOwnMount(*mount_id);
  if (!mount) return false;
  const std::string& type = mount->file_system;
  if (type == "tmpfs") return true;  // its pages are its own: no device beneath
  if (type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs") {
    return EndsInRealDisks(mount->major, mount->minor);
  }
  if (type == "btrfs") return BtrfsEndsInRealDisks(fd);
  return false;  // overlay, FUSE, network and any other kind: copied
}

}  // namespace helper::platform::posix
