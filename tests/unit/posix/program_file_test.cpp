// The digest check against real files on Linux: digests against sha256sum,
// files that are not programs, and the lease that keeps writers out.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <random>

#include "child/program_digest.h"

namespace helper::child {
namespace {

namespace fs = std::filesystem;

class ProgramFileTest : public testing::Test {
 protected:
  // Under root's own directories where the test is root: only there can a
  // file run in place, under the lease these tests watch.
  void SetUp() override {
    const fs::path base = geteuid() == 0 ? fs::path("/run") : fs::temp_directory_path();
    dir_ = base / ("helper-digest-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path WriteFile(const std::string& name, std::size_t size) {
    fs::path path = dir_ / name;
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string Sha256Sum(const fs::path& path) {
    std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char digest[65] = {};
    EXPECT_EQ(fread(digest, 1, 64, pipe), 64u);
    pclose(pipe);
    return digest;
  }

  fs::path dir_;
};

// Opens `path` as the program of its own size (0 for what has none).
platform::Result<platform::ProgramFile> OpenAtItsSize(const std::string& path) {
  struct stat status {};
  const std::uint64_t size = stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  return platform::OpenProgramFileForReading(path, size);
}

TEST_F(ProgramFileTest, DigestMatchesSha256sum) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 5u * 1024 * 1024 + 3}) {
    fs::path path = WriteFile("file" + std::to_string(size), size);
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file) << size;
    auto digest = ComputeProgramDigest(file.value());
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(digest.value(), Sha256Sum(path)) << size;
  }
}

TEST_F(ProgramFileTest, OnlyARegularFileOpensAndNothingBlocks) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path socket_path = dir_ / "socket";
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path regular = WriteFile("regular", 10);

  const std::string refused[] = {
      dir_.string(),                       // a directory
      (dir_ / "missing").string(),         // nothing there
      fifo.string(),                       // would block a worker on open
      socket_path.string(),
      "/dev/zero",                         // would never reach its end
      "/dev/null",
      regular.string() + std::string(1, '\0') + "x",  // never cut short at the NUL
      std::string("/dev/null\0", 10),
  };
  for (const auto& path : refused) EXPECT_FALSE(OpenAtItsSize(path)) << path;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));  // and nothing was created
  close(sock);
}

// Opens `path` in another process with `flags | O_NONBLOCK`; its errno, or 0.
int OpenInAnotherProcess(const fs::path& path, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), flags | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

TEST_F(ProgramFileTest, WritersAreKeptOutWhileTheFileIsHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "a lease on a file of another owner needs root";
  const fs::path path = WriteFile("held", 100);
  {
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(OpenInAnotherProcess(path, O_RDONLY), 0);
    EXPECT_EQ(OpenInAnotherProcess(path, O_WRONLY), EWOULDBLOCK);
    file.value().ReleaseLock();
    EXPECT_EQ(OpenInAnotherProcess(path, O_WRONLY), 0);
  }
  // Already open for writing elsewhere: the file cannot be held, so it runs
  // from a copy of what was hashed, which no later write reaches.
  int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  {
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file);
    auto digest = ComputeProgramDigest(file.value());
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest.value(), Sha256Sum(path));
    EXPECT_EQ(pwrite(writer, "x", 1, 10), 1);
    EXPECT_TRUE(file.value().Unchanged());
  }
  close(writer);
}

// Unchanged: the lease still held and never broken, size and change time as
// they were. Any writer that tries to open the file starts breaking the lease
// (even one that gives up at once): the kernel would let it through after
// the lease-break time, so the file no longer counts as unchanged.
TEST_F(ProgramFileTest, UnchangedUntilAWriterArrivesOrTheFileIsTouched) {
  if (geteuid() != 0) GTEST_SKIP() << "a lease on a file of another owner needs root";
  const fs::path path = WriteFile("watched", 10000);
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a writer, turned away", [&] { EXPECT_EQ(OpenInAnotherProcess(path, O_WRONLY), EWOULDBLOCK); }},
      {"chmod", [&] { fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add); }},
      {"a second name", [&] { fs::create_hard_link(path, dir_ / "watched-link"); }},
      {"the lease given back", [] {}},
  };
  for (const Case& c : cases) {
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file) << c.what;
    ASSERT_TRUE(ComputeProgramDigest(file.value())) << c.what;
    EXPECT_TRUE(file.value().Unchanged()) << c.what;
    c.act();
    if (std::string_view(c.what) == "the lease given back") file.value().ReleaseLock();
    EXPECT_EQ(file.value().Unchanged(), std::string_view(c.what) == "nothing") << c.what;
    fs::remove(dir_ / "watched-link");
  }
}

// A write to the layer beneath an overlay passes no lease of the overlay's
// own inode: a file on an overlay never runs in place, but from a copy of
// what was hashed, which such a write does not reach.
TEST_F(ProgramFileTest, AFileOnAnOverlayRunsFromItsCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
  for (const char* name : {"lower", "upper", "work", "merged"}) fs::create_directories(dir_ / name);
  WriteFile("lower/program", 5000);
  const std::string options = "lowerdir=" + (dir_ / "lower").string() + ",upperdir=" + (dir_ / "upper").string() +
                              ",workdir=" + (dir_ / "work").string();
  ASSERT_EQ(mount("overlay", (dir_ / "merged").c_str(), "overlay", 0, options.c_str()), 0) << strerror(errno);
  struct Unmount {
    fs::path point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{dir_ / "merged"};
  {
    auto file = OpenAtItsSize((dir_ / "merged" / "program").string());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file.value().Unchanged());  // not before the copy is whole
    ASSERT_TRUE(ComputeProgramDigest(file.value()));
    EXPECT_TRUE(file.value().Unchanged());
    int lower = open((dir_ / "lower" / "program").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(lower, 0);
    EXPECT_EQ(pwrite(lower, "x", 1, 100), 1);
    close(lower);
    EXPECT_TRUE(file.value().Unchanged());
  }
}

// The hash stops one byte past the size the file had when it was opened: a
// file that grew or shrank since gives no digest, so no digest is ever told
// of a file of another size. The file changes through a descriptor opened
// before the service's, which no lease sees (and which keeps the lease from
// being taken at all); on tmpfs, where a sparse file may be exabytes long.
TEST_F(ProgramFileTest, AFileWhoseLengthChangedAfterTheOpenGivesNoDigest) {
  constexpr std::size_t kSize = 3 * 4096 + 5;
  struct Case {
    const char* what;
    off_t length;  // the file's length after the open
  };
  const Case cases[] = {
      {"unchanged", kSize},
      {"one byte more", kSize + 1},
      {"one block more", kSize + 4096},
      {"exabytes more", off_t{1} << 60},
      {"one byte less", kSize - 1},
      {"emptied", 0},
  };
  const fs::path path = fs::path("/dev/shm") / ("helper-grows-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    const int writer = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    const std::string bytes(kSize, 'p');
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(kSize));
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file) << c.what;
    ASSERT_EQ(ftruncate(writer, c.length), 0) << c.what;
    EXPECT_EQ(file.value().Size(), kSize) << c.what;
    auto digest = ComputeProgramDigest(file.value());
    EXPECT_EQ(digest.ok(), c.length == static_cast<off_t>(kSize)) << c.what;
    close(writer);
  }
  fs::remove(path);
}

// A file of any other size than the one asked for is refused before it is
// opened for reading: no open reaches it, so no lease is taken on it and no
// byte of it is read.
TEST_F(ProgramFileTest, AFileOfAnotherSizeIsNeverOpened) {
  const fs::path path = WriteFile("sized", 100);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0);
  for (std::uint64_t size : {0u, 99u, 101u, 4096u}) {
    auto file = platform::OpenProgramFileForReading(path.string(), size);
    ASSERT_FALSE(file) << size;
    EXPECT_EQ(file.error().code, static_cast<std::uint32_t>(EFBIG)) << size;
  }
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The very same file, asked for at its size, is opened.
  EXPECT_TRUE(platform::OpenProgramFileForReading(path.string(), 100));
  EXPECT_GT(read(watch, events, sizeof events), 0);
  close(watch);
}

// A copied file is copied while it is hashed, never past the size it had
// when it was opened: one that grows meanwhile is refused instead of
// filling memory.
TEST_F(ProgramFileTest, ACopyNeverGrowsPastTheSizeAtOpen) {
  const fs::path path = dir_ / "growing-script";
  const std::string text = "#!/bin/sh\n" + std::string(kDigestReadBytes, '#') + "\n";
  std::ofstream(path, std::ios::binary) << text;
  {
    auto file = OpenAtItsSize(path.string());
    ASSERT_TRUE(file);
    std::ofstream(path, std::ios::binary | std::ios::app) << "echo grown\n";
    auto digest = ComputeProgramDigest(file.value());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().code, static_cast<std::uint32_t>(EFBIG));
  }
  // At the size it had, it is read and hashed like any other file.
  auto same_size = OpenAtItsSize(path.string());
  ASSERT_TRUE(same_size);
  auto hashed = ComputeProgramDigest(same_size.value());
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed.value(), Sha256Sum(path));
}

}  // namespace
}  // namespace helper::child
