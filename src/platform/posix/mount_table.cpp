// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "posix/unique_fd.h"

namespace helper::platform::posix {
namespace {

// The service's mount table as last read. Reading /proc/self/mountinfo
// costs more than all the rest of a walk, so it is read again only when
// poll on the descriptor kept open on it reports a change of this
// namespace's mounts (a mount, an unmount, a move).
struct MountTable {
  std::mutex lock;
  UniqueFd file;
  std::unordered_map<std::uint64_t, MountEntry> mounts;
};

MountTable& TheMountTable() {
  static MountTable table;
  return table;
}

bool ChangedSinceRead(int fd) {
  pollfd watch{fd, POLLPRI, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the ID,
// the parent's, major:minor, root, mount point, options, optional fields up
// to "-", then the file system type.
bool ParseLine(const std::string& line, std::uint64_t& id, MountEntry& entry) {
  std::istringstream fields(line);
  std::uint64_t parent = 0;
  std::string device;
  if (!(fields >> id >> parent >> device)) return false;
  if (std::sscanf(device.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) return false;
  std::string field;
  while (fields >> field && field != "-") {
  }
  return field == "-" && static_cast<bool>(fields >> entry.file_system);
}

bool Reload(MountTable& table) {
  if (!table.file.valid()) table.file.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table.file.valid() || ::lseek(table.file.get(), 0, SEEK_SET) != 0) return false;
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(table.file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  table.mounts.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::uint64_t id = 0;
    MountEntry entry;
    if (ParseLine(line, id, entry)) table.mounts.emplace(id, std::move(entry));
  }
  return true;
}

}  // namespace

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

void LoadMountTable() {
  MountTable& table = TheMountTable();
  std::lock_guard<std::mutex> hold(table.lock);
  if (!table.file.valid()) Reload(table);
}

std::optional<MountEntry> FindOwnMount(std::uint64_t mount_id) {
  MountTable& table = TheMountTable();
  std::lock_guard<std::mutex> hold(table.lock);
  if (!table.file.valid() || ChangedSinceRead(table.file.get())) {
    if (!Reload(table)) return std::nullopt;
  }
  const auto found = table.mounts.find(mount_id);
  if (found == table.mounts.end()) return std::nullopt;
  return found->second;
}

}  // namespace helper::platform::posix
