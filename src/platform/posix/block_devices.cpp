// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/block_devices.h"

#include <array>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace helper::platform::posix {
namespace {

namespace fs = std::filesystem;

// Device-mapper and md over device-mapper and so on: deeper than any real
// stack, and a bound on the walk.
constexpr int kMaxDeviceStackDepth = 8;

// Kinds whose data comes from something other than a disk below them:
// a file (loop), a server (nbd), a process (ublk) or memory (zram, brd).
// They live under /sys/devices/virtual and are refused for that already;
// named as well, so that no other placement makes one pass for a disk.
constexpr std::array<std::string_view, 5> kBackedElsewhere = {"loop", "nbd", "ublk", "zram", "ram"};

// Devices that only stack others: they are as good as every device below them.
constexpr std::array<std::string_view, 2> kStacking = {"dm-", "md"};

bool StartsWithAny(std::string_view name, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool EndsInRealDisks(const fs::path& sysfs_directory, int depth) {
  if (depth > kMaxDeviceStackDepth) return false;
  std::error_code error;
  fs::path device = fs::canonical(sysfs_directory, error);
  if (error) return false;
  // A partition's directory sits in its disk's.
  if (fs::exists(device / "partition", error)) device = device.parent_path();
  const std::string name = device.filename().string();
  if (StartsWithAny(name, kBackedElsewhere)) return false;

  if (StartsWithAny(name, kStacking)) {
    bool any = false;
    fs::directory_iterator below(device / "slaves", error);
    for (; !error && below != fs::directory_iterator(); below.increment(error)) {
      if (!EndsInRealDisks(below->path(), depth + 1)) return false;
      any = true;
    }
    return any && !error;
  }
  // A disk: attached to hardware (a "device" link to its controller), not
  // one of the kernel's virtual devices.
  const std::string where = device.string();
  return where.rfind("/sys/devices/", 0) == 0 && where.find("/virtual/") == std::string::npos &&
         fs::exists(device / "device", error);
}

}  // namespace

bool EndsInRealDisks(unsigned major, unsigned minor) {
  if (major == 0) return false;  // an anonymous device: no disk to judge
  return EndsInRealDisks(fs::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor)), 0);
}

bool SysfsDeviceEndsInRealDisks(const std::string& sysfs_directory) {
  return EndsInRealDisks(fs::path(sysfs_directory), 0);
}

}  // namespace helper::platform::posix
