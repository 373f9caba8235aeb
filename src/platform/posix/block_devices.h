// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// Whether a block device stores its data on real disks of this machine.
#pragma once

#include <string>

namespace helper::platform::posix {

// True when the block device major:minor is a disk (or a partition of one),
// or device-mapper or md over such disks at every level below it. A loop,
// nbd, ublk, zram or any other kind of device, or one that sysfs does not
// show, is false: its data can change below the file system.
bool EndsInRealDisks(unsigned major, unsigned minor);

// The same for a block device given by its directory in sysfs.
bool SysfsDeviceEndsInRealDisks(const std::string& sysfs_directory);

}  // namespace helper::platform::posix
