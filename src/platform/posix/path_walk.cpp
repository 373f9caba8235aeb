// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/path_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error_text.h"
#include "posix/mount_table.h"

namespace helper::platform::posix {
namespace {

constexpr int kMaxSymbolicLinks = 40;  // as the kernel's own resolution

// File systems whose every answer comes from this machine's kernel, memory or
// disks: a lookup in them never waits for a server or a process. devtmpfs
// is the kernel's own tmpfs instance for /dev (where /dev/shm is reached
// through); its device nodes are only ever looked at, never opened. An
// overlay reads layers that whoever mounted it in this namespace chose.
constexpr std::array<std::string_view, 8> kEnterable = {"ext2", "ext3",  "ext4",     "xfs",
                                                          "btrfs", "tmpfs", "devtmpfs", "overlay"};

// Told by the kernel alone: /proc/self/fdinfo and /proc/self/mountinfo ask
// the file system behind `fd` nothing.
bool MayEnter(std::uint64_t mount_id) {
  const std::optional<MountEntry> mount = FindOwnMount(mount_id);
  if (!mount) return false;  // another namespace's, or none
  for (std::string_view type : kEnterable) {
    if (mount->file_system == type) return true;
  }
  return false;
}

struct Directory {
  UniqueFd fd;
  std::uint64_t mount_id = 0;
  bool root_only = false;  // this directory and every one above it
};

// The components of `text` pushed onto `pending` so that the first comes off
// first; a trailing slash asks for a directory, as "." after the name does.
void PushComponents(std::string_view text, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!text.empty() && text.back() == '/' && !names.empty()) names.emplace_back(".");
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// One component, never followed if it is a link of either kind. No
// O_DIRECTORY: an automount point is not triggered. RESOLVE_NO_XDEV stops
// at a mount point before anything of the mount beneath it is asked, so
// `crossed` tells the caller to judge that mount.
Result<UniqueFd> OpenComponent(int directory, const std::string& name, bool& crossed) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
  crossed = fd < 0 && errno == EXDEV;
  if (crossed) {
    how.resolve = RESOLVE_NO_MAGICLINKS;
    fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
  }
  // Before Linux 5.6: one component with O_NOFOLLOW follows no link either,
  // and magic links live only on procfs, which is never entered.
  if (fd < 0 && errno == ENOSYS) {
    crossed = true;
    fd = ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return LastOsError();
  return UniqueFd(static_cast<int>(fd));
}

// The mount `fd` is on, judged if it is not the one the walk was on.
Result<std::uint64_t> JudgedMount(int fd, std::optional<std::uint64_t> current) {
  const std::optional<std::uint64_t> id = MountIdOf(fd);
  if (!id) return OsError{EACCES};
  if (id != current && !MayEnter(*id)) return OsError{EREMOTE};
  return *id;
}

Result<Directory> OpenStart(const std::string& path, std::vector<std::string>& pending) {
  std::string absolute = path;
  if (path.empty()) return OsError{ENOENT};
  if (path.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return LastOsError();
    absolute = std::string(cwd) + "/" + path;
    std::free(cwd);
    if (absolute.front() != '/') return OsError{ENOENT};  // a directory outside this root
  }
  PushComponents(absolute, pending);
  Directory root;
  root.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.valid()) return LastOsError();
  Result<std::uint64_t> mount = JudgedMount(root.fd.get(), std::nullopt);
  if (!mount) return mount.error();
  root.mount_id = mount.value();
  struct stat status {};
  if (::fstat(root.fd.get(), &status) != 0) return LastOsError();
  root.root_only = OnlyOwnerWrites(status);
  return root;
}

Result<std::string> LinkTarget(int link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return LastOsError();
  if (n == 0) return OsError{ENOENT};
  if (static_cast<std::size_t>(n) == target.size()) return OsError{ENAMETOOLONG};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

bool OnlyOwnerWrites(const struct stat& status) {
  const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<WalkedPath> WalkPath(const std::string& path) {
  if (path.size() >= PATH_MAX) return OsError{ENAMETOOLONG};
  std::vector<std::string> pending;  // what is left, the next component last
  std::vector<Directory> stack;      // from / down to where the walk is
  Result<Directory> start = OpenStart(path, pending);
  if (!start) return start.error();
  stack.push_back(std::move(start.value()));
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {  // the parent the walk came through; / is its own
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    Directory& here = stack.back();
    bool crossed = false;
    Result<UniqueFd> step = OpenComponent(here.fd.get(), name, crossed);
    if (!step) return step.error();
    Result<std::uint64_t> mount = here.mount_id;
    if (crossed) mount = JudgedMount(step.value().get(), here.mount_id);
    if (!mount) return mount.error();
    // Only now, on a mount that has passed, is the file itself asked about.
    struct stat status {};
    if (::fstat(step.value().get(), &status) != 0) return LastOsError();
    if (S_ISDIR(status.st_mode)) {
      const bool root_only = here.root_only && OnlyOwnerWrites(status);
      stack.push_back(Directory{std::move(step.value()), mount.value(), root_only});
    } else if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxSymbolicLinks) return OsError{ELOOP};
      Result<std::string> target = LinkTarget(step.value().get());
      if (!target) return target.error();
      if (target.value().front() == '/') stack.resize(1);
      PushComponents(target.value(), pending);
    } else if (!pending.empty()) {
      return OsError{ENOTDIR};
    } else {
      WalkedPath walked;
      walked.location = std::move(step.value());
      walked.status = status;
      walked.root_only_directories = here.root_only;
      return walked;
    }
  }
  return OsError{EISDIR};
}

}  // namespace helper::platform::posix
