// The walk from a client's path to a file, on real directory trees: it ends
// where the kernel's own resolution ends, refuses where the kernel would
// follow a magic link or enter procfs, and tells whether only root can
// change the directories above the file.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "posix/path_walk.h"

namespace helper::platform::posix {
namespace {

namespace fs = std::filesystem;

class PathWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("helper-walk-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "prog") << "program";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Link(const std::string& name, const std::string& target) { fs::create_symlink(target, dir_ / name); }

  static ino_t InodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
  }

  fs::path dir_;
};

// Wherever the kernel's open ends on the file, the walk ends on the same
// one; where the kernel gives up, the walk does too, with the same error.
TEST_F(PathWalkTest, EndsWhereTheKernelEnds) {
  Link("abs", (dir_ / "prog").string());
  Link("rel", "sub/../prog");
  Link("sub/up", "../prog");
  Link("to-sub", "sub/");
  Link("loop-a", "loop-b");
  Link("loop-b", "loop-a");
  Link("self", "self");
  Link("dangling", "nothing-here");
  Link("empty-dir-link", "sub/.");
  // A chain of 40 links is followed, as the kernel follows it; 41 are not.
  for (int i = 1; i < 40; ++i) Link("chain" + std::to_string(i), "chain" + std::to_string(i + 1));
  Link("chain40", "prog");
  Link("chain0", "chain1");

  const std::string d = dir_.string();
  const std::string paths[] = {
      d + "/prog", d + "//sub/./../prog", d + "/abs", d + "/rel", d + "/sub/up", d + "/to-sub/up",
      "/../../.." + d + "/prog", d + "/chain1", d + "/chain0", d + "/loop-a", d + "/self",
      d + "/dangling", d + "/prog/", d + "/prog/.", d + "/abs/", d + "/prog/x", d + "/sub",
      d + "/sub/", d + "/empty-dir-link", d + "/missing", "/", "",
  };
  for (const std::string& path : paths) {
    const int kernel = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int kernel_errno = errno;
    Result<WalkedPath> walked = WalkPath(path);
    if (kernel >= 0) {
      struct stat status {};
      ASSERT_EQ(fstat(kernel, &status), 0);
      close(kernel);
      if (S_ISDIR(status.st_mode)) {
        ASSERT_FALSE(walked) << path;
        EXPECT_EQ(walked.error().code, static_cast<std::uint32_t>(EISDIR)) << path;
        continue;
      }
      ASSERT_TRUE(walked) << path << ": " << walked.error().code;
      EXPECT_EQ(walked.value().status.st_ino, status.st_ino) << path;
      EXPECT_EQ(walked.value().status.st_dev, status.st_dev) << path;
    } else {
      ASSERT_FALSE(walked) << path;
      EXPECT_EQ(walked.error().code, static_cast<std::uint32_t>(kernel_errno)) << path;
    }
  }
}

TEST_F(PathWalkTest, ARelativePathStartsAtTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "sub");
  Result<WalkedPath> walked = WalkPath("../prog");
  Result<WalkedPath> missing = WalkPath("prog");
  fs::current_path(before);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked.value().status.st_ino, InodeOf(dir_ / "prog"));
  EXPECT_FALSE(missing);
}

// procfs, sysfs and every other pseudo file system is never entered, so no
// magic link (/proc/<pid>/root, /cwd, /fd/<n>, /exe) is ever followed, not
// even through a link of the walk's own.
TEST_F(PathWalkTest, PseudoFileSystemsAndMagicLinksAreRefused) {
  const int held = open((dir_ / "prog").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  Link("into-proc", "/proc/self/root" + (dir_ / "prog").string());
  const std::string paths[] = {
      "/proc/self/fd/" + std::to_string(held),
      "/proc/" + std::to_string(getpid()) + "/root" + (dir_ / "prog").string(),
      "/proc/self/cwd" + (dir_ / "prog").string(),
      "/proc/self/exe",
      "/proc/self/status",
      "/proc/kmsg",
      "/sys/kernel/mm/transparent_hugepage/enabled",
      (dir_ / "into-proc").string(),
  };
  for (const std::string& path : paths) {
    Result<WalkedPath> walked = WalkPath(path);
    ASSERT_FALSE(walked) << path;
    EXPECT_EQ(walked.error().code, static_cast<std::uint32_t>(EREMOTE)) << path;
  }
  close(held);
}

// The directories that /proc/<pid>/exe would show, from / down to the file,
// each owned by root and writable by nobody else: a link from elsewhere
// counts for nothing, a directory that others can write anywhere on the way
// counts against.
TEST_F(PathWalkTest, TellsWhetherOnlyRootCanChangeTheDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "directories of other owners need root";
  char root_only_template[] = "/run/helper-walk-XXXXXX";
  ASSERT_NE(mkdtemp(root_only_template), nullptr);
  const fs::path root_only = root_only_template;
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{root_only};
  struct Case {
    const char* where;
    mode_t mode;
    uid_t owner;
    bool expected;
  };
  const Case cases[] = {
      {"plain", 0755, 0, true},
      {"group-writable", 0775, 0, false},
      {"world-writable", 0777, 0, false},
      {"sticky", 01777, 0, false},
      {"nobody's", 0755, 65534, false},
  };
  for (const Case& c : cases) {
    const fs::path directory = root_only / c.where;
    fs::create_directory(directory);
    ASSERT_EQ(chown(directory.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.mode), 0);
    std::ofstream(directory / "prog") << "program";
    Result<WalkedPath> walked = WalkPath((directory / "prog").string());
    ASSERT_TRUE(walked) << c.where;
    EXPECT_EQ(walked.value().root_only_directories, c.expected) << c.where;
  }
  // Reached through a link in /tmp, it is still under root's directories.
  Link("to-root-only", (root_only / "plain" / "prog").string());
  Result<WalkedPath> linked = WalkPath((dir_ / "to-root-only").string());
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked.value().root_only_directories);
  // And a file in sticky /tmp is not.
  Result<WalkedPath> in_tmp = WalkPath((dir_ / "prog").string());
  ASSERT_TRUE(in_tmp);
  EXPECT_FALSE(in_tmp.value().root_only_directories);
}

// Whatever the depth of the path, the walk holds two descriptors, and it
// resolves at most kMaxWalkComponents components, link targets, "." and
// ".." included.
TEST_F(PathWalkTest, ADeepPathTakesTwoDescriptorsAndIsRefusedPastTheBound) {
  fs::path deep = dir_;
  std::string relative;
  for (int level = 0; level < kMaxWalkComponents + 10; ++level) {
    deep /= "a";
    relative += "a/";
  }
  fs::create_directories(deep);
  std::ofstream(deep / "prog") << "program";
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  ASSERT_TRUE(WalkPath((dir_ / "prog").string()));  // what the walk opens once for good
  const auto before = open_descriptors();
  Link("deep", relative + "prog");
  struct Case {
    std::string path;
    bool walked;
  };
  std::string dots;
  for (int i = 0; i < kMaxWalkComponents; ++i) dots += "./";
  const Case cases[] = {
      {(dir_ / "sub" / ".." / "prog").string(), true},
      {(deep / "prog").string(), false},   // one path, too many components
      {(dir_ / "deep").string(), false},   // the same through a link
      {dir_.string() + "/" + dots + "prog", false},
  };
  for (const Case& c : cases) {
    Result<WalkedPath> walked = WalkPath(c.path);
    EXPECT_EQ(static_cast<bool>(walked), c.walked) << c.path.substr(0, 80);
    if (!walked) {
      EXPECT_EQ(walked.error().code, static_cast<std::uint32_t>(ELOOP)) << c.path.substr(0, 80);
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  fs::remove_all(dir_ / "a");
}

// A path that leaves by ".." a directory others may not search is refused
// before anything in it is looked up: whether a name exists there decides
// nothing. One that stays inside, or leaves an open directory, walks.
TEST_F(PathWalkTest, LeavingAClosedDirectoryByDotDotIsRefused) {
  fs::create_directories(dir_ / "closed" / "guess");
  fs::create_directories(dir_ / "closed" / "in");
  std::ofstream(dir_ / "closed" / "in" / "prog") << "program";
  ASSERT_EQ(chmod((dir_ / "closed").c_str(), 0700), 0);
  Link("closed/out", "../prog");
  struct Case {
    const char* path;
    std::uint32_t error;  // 0: walked
  };
  const Case cases[] = {
      {"closed/guess/../../prog", EACCES},
      {"closed/absent/../../prog", EACCES},
      {"closed/../prog", EACCES},
      {"closed/out", EACCES},  // a link inside that leaves it
      {"closed/guess/../in/prog", 0},
      {"sub/../closed/in/prog", 0},
      {"closed/in/../in/prog", 0},
  };
  for (const Case& c : cases) {
    Result<WalkedPath> walked = WalkPath((dir_ / c.path).string());
    EXPECT_EQ(walked ? 0u : walked.error().code, c.error) << c.path;
  }
}

// The mount table is read again once the kernel reports a change: a mount
// made after a walk is judged by its own type, even where it takes the ID
// of one unmounted just before (IDs are given out again, lowest first).
TEST_F(PathWalkTest, MountsMadeBetweenWalksAreJudgedByTheirOwnType) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path point = dir_ / "m";
  fs::create_directory(point);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    std::ofstream(point / "prog") << "program";
    EXPECT_TRUE(WalkPath((point / "prog").string())) << round;
    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << strerror(errno);
    ASSERT_EQ(mount("proc", point.c_str(), "proc", 0, nullptr), 0) << strerror(errno);
    std::optional<std::uint32_t> refusal;  // the walk's descriptor, if any, is closed before the unmount
    if (Result<WalkedPath> walked = WalkPath((point / "self" / "status").string()); !walked) {
      refusal = walked.error().code;
    }
    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << strerror(errno);
    EXPECT_EQ(refusal, std::optional<std::uint32_t>(EREMOTE)) << round;
  }
}

}  // namespace
}  // namespace helper::platform::posix
