// The digest check against real files on Linux: digests against sha256sum,
// files that are not programs, and the lease that keeps writers out.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "child/program_digest.h"

namespace helper::child {
namespace {

namespace fs = std::filesystem;

class ProgramFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("helper-digest-" + std::to_string(getpid()));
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

TEST_F(ProgramFileTest, DigestMatchesSha256sum) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 5u * 1024 * 1024 + 3}) {
    fs::path path = WriteFile("file" + std::to_string(size), size);
    auto file = OpenProgramFile(path.string());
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
  for (const auto& path : refused) EXPECT_FALSE(OpenProgramFile(path)) << path;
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
    auto file = OpenProgramFile(path.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(OpenInAnotherProcess(path, O_RDONLY), 0);
    EXPECT_EQ(OpenInAnotherProcess(path, O_WRONLY), EWOULDBLOCK);
    file.value().ReleaseLock();
    EXPECT_EQ(OpenInAnotherProcess(path, O_WRONLY), 0);
  }
  // Already open for writing elsewhere: the file cannot be held.
  int writer = open(path.c_str(), O_WRONLY);
  pid_t pid = fork();
  if (pid == 0) _exit(OpenProgramFile(path.string()) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  close(writer);
}

}  // namespace
}  // namespace helper::child
