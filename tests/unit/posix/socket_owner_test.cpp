// The account of a loopback client, asked of the kernel as the service
// asks it when it accepts: real TCP connections, made by this process and
// by a child of another account.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "platform/socket_owner.h"
#include "posix/unique_fd.h"

namespace {

using helper::platform::PeerAccount;
using helper::platform::posix::UniqueFd;

constexpr uid_t kNobody = 65534;

struct Listener {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};

  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(::listen(socket.get(), 8), 0);
  }
  UniqueFd Connect() const {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return client;
  }
  UniqueFd Accept() const { return UniqueFd(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

std::optional<std::string> AccountOf(const UniqueFd& accepted) { return PeerAccount({accepted.get()}); }

TEST(PeerAccount, IsTheAccountThatMadeTheClientsSocket) {
  Listener listener;
  const UniqueFd client = listener.Connect();
  const UniqueFd accepted = listener.Accept();
  EXPECT_EQ(AccountOf(accepted), std::to_string(::geteuid()));
}

// A client that closed before the accept is looked up: its socket has no
// owner any more (the kernel says uid 0), and the connection is no one's.
TEST(PeerAccount, IsNoneOnceTheClientsSocketIsClosed) {
  Listener listener;
  UniqueFd client = listener.Connect();
  client.reset();
  const UniqueFd accepted = listener.Accept();
  EXPECT_EQ(AccountOf(accepted), std::nullopt);
}

// Made by a process of another account: that account.
TEST(PeerAccount, IsTheAccountOfAnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a client as nobody needs root";
  Listener listener;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  UniqueFd read_end(ready[0]), write_end(ready[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof(listener.address)) != 0) {
      ::_exit(3);
    }
    (void)!::write(write_end.get(), "c", 1);
    ::pause();  // keeps the socket until killed
    ::_exit(0);
  }
  write_end.reset();
  char octet = 0;
  ASSERT_EQ(::read(read_end.get(), &octet, 1), 1);
  const UniqueFd accepted = listener.Accept();
  EXPECT_EQ(AccountOf(accepted), std::to_string(kNobody));
  int status = 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

}  // namespace
