// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "posix/proc_self.h"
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

// The next field of `line` from `at`, fields being separated by spaces.
std::string_view NextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(start, at - start);
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the ID,
// the parent's, major:minor, root, mount point, options, optional fields up
// to "-", then the file system type.
bool ParseLine(std::string_view line, std::uint64_t& id, MountEntry& entry) {
  std::size_t at = 0;
  const std::string_view id_text = NextField(line, at);
  NextField(line, at);  // the parent's
  const std::string_view device = NextField(line, at);
  if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc{}) return false;
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  const char* end = device.data() + device.size();
  if (std::from_chars(device.data(), device.data() + colon, entry.major).ec != std::errc{}) return false;
  if (std::from_chars(device.data() + colon + 1, end, entry.minor).ec != std::errc{}) return false;
  for (std::string_view field = NextField(line, at); !field.empty(); field = NextField(line, at)) {
    if (field == "-") {
      entry.file_system = std::string(NextField(line, at));
      return !entry.file_system.empty();
    }
  }
  return false;
}

// Reads the whole table again. A table that could not be read is emptied,
// and read again next time: a mount it does not list is refused.
bool Reload(MountTable& table) {
  table.mounts.clear();
  if (!table.file.valid()) table.file.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table.file.valid() || ::lseek(table.file.get(), 0, SEEK_SET) != 0) {
    table.file.reset();
    return false;
  }
  std::string text;
  std::vector<char> chunk(1 << 16);  // few reads: each one walks the mount list from its start
  for (;;) {
    const ssize_t n = ::read(table.file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      table.file.reset();  // so that the next call reads it again
      return false;
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::uint64_t id = 0;
    MountEntry entry;
    if (ParseLine(rest.substr(0, end), id, entry)) table.mounts.emplace(id, std::move(entry));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return true;
}

}  // namespace

// fdinfo, not statx: statx asks the file system for the file's attributes,
// which a server behind it may never give; the mount ID is the kernel's own.
std::optional<std::uint64_t> MountIdOf(int fd) {
  const UniqueFd info = OpenDescriptorInfo(fd);
  if (!info.valid()) return std::nullopt;
  std::array<char, 512> text{};  // pos, flags, mnt_id and ino come first
  const ssize_t n = ::read(info.get(), text.data(), text.size() - 1);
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
  OpenProcSelf();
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
