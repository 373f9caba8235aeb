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
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error_text.h"
#include "posix/lookup_process.h"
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

// What the walk knows of each directory from / down to where it is. Only
// the last one is held open; ".." is looked up again and must be the one
// recorded here.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount_id = 0;
  bool root_only = false;  // this directory and every one above it
  bool closed = false;     // others may not search it
};

struct Walk {
  std::vector<std::string> pending;  // what is left, the next component last
  std::vector<Level> levels;
  UniqueFd here;  // the directory of levels.back()
  int components = 0;
  int links = 0;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t account = 0;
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

constexpr std::uint64_t kComponentFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A lookup from the cache also fails when any mount or unmount happened
// while it ran; tried again this often before it counts as not cached, so
// that mount churn does not send every start's lookups aside.
constexpr int kCachedLookupTries = 3;

// openat2 from the kernel's cache alone: EAGAIN where the kernel would have
// to wait (a name not cached, a directory lock), and on kernels before 5.12.
Result<UniqueFd> LookUpCached(int directory, const std::string& name, std::uint64_t resolve) {
  open_how how{};
  how.flags = kComponentFlags;
  how.resolve = resolve | RESOLVE_CACHED;
  for (int tries = 1;; ++tries) {
    const long fd = ::syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINVAL) return OsError{EAGAIN};
    if (errno != EAGAIN || tries == kCachedLookupTries) return LastOsError();
  }
}

// From the cache, or else in a process of its own (lookup_process.h).
Result<UniqueFd> LookUp(const Walk& walk, int directory, const std::string& name, std::uint64_t resolve) {
  Result<UniqueFd> found = LookUpCached(directory, name, resolve);
  if (found || found.error().code != EAGAIN) return found;
  return LookUpAside(directory, name, kComponentFlags, resolve, walk.deadline, walk.account);
}

// One component, never followed if it is a link of either kind. No
// O_DIRECTORY: an automount point is not triggered. RESOLVE_NO_XDEV stops
// at a mount point before anything of the mount beneath it is asked, so
// `crossed` tells the caller to judge that mount.
Result<UniqueFd> OpenComponent(const Walk& walk, const std::string& name, bool& crossed) {
  const int directory = walk.here.get();
  crossed = false;
  Result<UniqueFd> found = LookUpCached(directory, name, RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
  if (!found && found.error().code == EAGAIN) {
    // RESOLVE_NO_XDEV stops a walk from the cache at every mount point with
    // EAGAIN, not EXDEV. Stepping onto the mount's root from the cache asks
    // its file system no more than the step below would; the caller judges
    // the mount by the ID the step ends on.
    found = LookUpCached(directory, name, RESOLVE_NO_MAGICLINKS);
    if (found) {
      crossed = true;
      return found;
    }
    if (found.error().code == EAGAIN) {
      found = LookUpAside(directory, name, kComponentFlags, RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV,
                          walk.deadline, walk.account);
    }
  }
  if (!found && found.error().code == EXDEV) {
    crossed = true;
    found = LookUp(walk, directory, name, RESOLVE_NO_MAGICLINKS);
  }
  // Before Linux 5.6: one component with O_NOFOLLOW follows no link either,
  // and magic links live only on procfs, which is never entered.
  if (!found && found.error().code == ENOSYS) {
    crossed = true;
    UniqueFd fd(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return LastOsError();
    return fd;
  }
  return found;
}

// The mount `fd` is on, judged if it is not the one the walk was on.
Result<std::uint64_t> JudgedMount(int fd, std::optional<std::uint64_t> current) {
  const std::optional<std::uint64_t> id = MountIdOf(fd);
  if (!id) return OsError{EACCES};
  if (id != current && !MayEnter(*id)) return OsError{EREMOTE};
  return *id;
}

Level LevelOf(const struct stat& status, std::uint64_t mount_id, bool above_root_only) {
  return Level{status.st_dev, status.st_ino, mount_id, above_root_only && OnlyOwnerWrites(status),
               (status.st_mode & S_IXOTH) == 0};
}

Result<void> OpenRoot(Walk& walk) {
  walk.here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walk.here.valid()) return LastOsError();
  Result<std::uint64_t> mount = JudgedMount(walk.here.get(), std::nullopt);
  if (!mount) return mount.error();
  struct stat status {};
  if (::fstat(walk.here.get(), &status) != 0) return LastOsError();
  walk.levels.assign(1, LevelOf(status, mount.value(), true));
  return {};
}

Result<void> Start(Walk& walk, const std::string& path) {
  std::string absolute = path;
  if (path.empty()) return OsError{ENOENT};
  if (path.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return LastOsError();
    absolute = std::string(cwd) + "/" + path;
    std::free(cwd);
    if (absolute.front() != '/') return OsError{ENOENT};  // a directory outside this root
  }
  PushComponents(absolute, walk.pending);
  if (walk.pending.size() > static_cast<std::size_t>(kMaxWalkComponents)) return OsError{ELOOP};
  return OpenRoot(walk);
}

// Whether what is left of the path leaves, by "..", the directory the walk
// has just entered, told from the text alone.
bool LeavesByDotDot(const std::vector<std::string>& pending) {
  int depth = 0;
  for (auto name = pending.rbegin(); name != pending.rend(); ++name) {
    if (*name == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (*name != ".") {
      ++depth;
    }
  }
  return false;
}

// Back up to the parent the walk came through, which must still be there.
Result<void> StepUp(Walk& walk) {
  if (walk.levels.size() == 1) return {};  // / is its own parent
  if (walk.levels.back().closed) return OsError{EACCES};
  const Level& parent = walk.levels[walk.levels.size() - 2];
  bool crossed = false;
  Result<UniqueFd> up = OpenComponent(walk, "..", crossed);
  if (!up) return up.error();
  struct stat status {};
  if (::fstat(up.value().get(), &status) != 0) return LastOsError();
  if (status.st_dev != parent.device || status.st_ino != parent.inode) return OsError{ENOENT};  // moved meanwhile
  if (crossed && MountIdOf(up.value().get()) != parent.mount_id) return OsError{ENOENT};
  walk.levels.pop_back();
  walk.here = std::move(up.value());
  return {};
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

Result<void> FollowLink(Walk& walk, int link) {
  if (++walk.links > kMaxSymbolicLinks) return OsError{ELOOP};
  Result<std::string> target = LinkTarget(link);
  if (!target) return target.error();
  if (target.value().front() == '/') {
    if (Result<void> root = OpenRoot(walk); !root) return root;
  }
  PushComponents(target.value(), walk.pending);
  const std::size_t left = static_cast<std::size_t>(kMaxWalkComponents - walk.components);
  if (walk.pending.size() > left) return OsError{ELOOP};
  return {};
}

struct KeptLocation {
  std::mutex lock;
  UniqueFd location;
};

KeptLocation& TheKeptLocation() {
  static auto* kept = new KeptLocation;
  return *kept;
}

}  // namespace

bool OnlyOwnerWrites(const struct stat& status) {
  const bool owner = status.st_uid == 0 || status.st_uid == ::geteuid();
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<WalkedPath> WalkPath(const std::string& path, std::uint64_t account) {
  if (path.size() >= PATH_MAX) return OsError{ENAMETOOLONG};
  Walk walk;
  walk.deadline = std::chrono::steady_clock::now() + kWalkDeadline;
  walk.account = account;
  if (Result<void> started = Start(walk, path); !started) return started.error();
  while (!walk.pending.empty()) {
    if (++walk.components > kMaxWalkComponents) return OsError{ELOOP};
    if (std::chrono::steady_clock::now() >= walk.deadline) return OsError{ETIMEDOUT};
    const std::string name = std::move(walk.pending.back());
    walk.pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (Result<void> up = StepUp(walk); !up) return up.error();
      continue;
    }
    const Level& here = walk.levels.back();
    bool crossed = false;
    Result<UniqueFd> step = OpenComponent(walk, name, crossed);
    if (!step) return step.error();
    Result<std::uint64_t> mount = here.mount_id;
    if (crossed) mount = JudgedMount(step.value().get(), here.mount_id);
    if (!mount) return mount.error();
    // Only now, on a mount that has passed, is the file itself asked about.
    struct stat status {};
    if (::fstat(step.value().get(), &status) != 0) return LastOsError();
    if (S_ISDIR(status.st_mode)) {
      const Level entered = LevelOf(status, mount.value(), here.root_only);
      // Before anything inside is looked up: whether it exists must not
      // decide where the walk goes next.
      if (entered.closed && LeavesByDotDot(walk.pending)) return OsError{EACCES};
      walk.levels.push_back(entered);
      walk.here = std::move(step.value());
    } else if (S_ISLNK(status.st_mode)) {
      if (Result<void> followed = FollowLink(walk, step.value().get()); !followed) return followed.error();
    } else if (!walk.pending.empty()) {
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

void KeepInCache(UniqueFd location) {
  KeptLocation& kept = TheKeptLocation();
  std::lock_guard<std::mutex> hold(kept.lock);
  kept.location = std::move(location);
}

}  // namespace helper::platform::posix
