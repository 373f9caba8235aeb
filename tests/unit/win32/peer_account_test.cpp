// The pure steps of finding a Windows client's account: its socket's row
// in the TCP table, and the account of a token's user.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "win32/peer_account.h"

namespace helper::platform::win32 {
namespace {

constexpr DWORD kLoopback = 0x0100007F;  // 127.0.0.1, network order
DWORD Port(unsigned short port) { return ::htons(port); }

MIB_TCPROW_OWNER_PID Row(DWORD local_port, DWORD remote_port, DWORD pid) {
  MIB_TCPROW_OWNER_PID row{};
  row.dwState = MIB_TCP_STATE_ESTAB;
  row.dwLocalAddr = kLoopback;
  row.dwLocalPort = Port(static_cast<unsigned short>(local_port));
  row.dwRemoteAddr = kLoopback;
  row.dwRemotePort = Port(static_cast<unsigned short>(remote_port));
  row.dwOwningPid = pid;
  return row;
}

TEST(ClientSocketOwner, IsTheRowWhoseLocalEndIsTheClients) {
  // The service's own end of the same connection, another client, and the
  // client's row, in the order the system may list them.
  const std::vector<MIB_TCPROW_OWNER_PID> rows = {Row(47890, 50001, 700), Row(50002, 47890, 900),
                                                  Row(50001, 47890, 1234)};
  const TcpEnd client{kLoopback, Port(50001)}, server{kLoopback, Port(47890)};
  EXPECT_EQ(ClientSocketOwner(rows, client, server), 1234u);
  EXPECT_EQ(ClientSocketOwner(rows, {kLoopback, Port(50003)}, server), std::nullopt);
  // A socket left to the system (PID 0) is no one's.
  const std::vector<MIB_TCPROW_OWNER_PID> orphaned = {Row(50001, 47890, 0)};
  EXPECT_EQ(ClientSocketOwner(orphaned, client, server), std::nullopt);
}

PSID Sid(const char* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidA(text, &sid)) << text;
  return sid;
}

TEST(AccountOfUser, IsTheUsersSidWhateverItsSession) {
  struct Case {
    const char* sid;
  } cases[] = {{"S-1-5-18"}, {"S-1-5-19"}, {"S-1-5-20"}, {"S-1-5-21-1004336348-1177238915-682003330-1001"},
               {"S-1-5-21-1004336348-1177238915-682003330-1002"}};
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    PSID sid = Sid(c.sid);
    const auto key = AccountOfUser(sid);
    ::LocalFree(sid);
    ASSERT_TRUE(key.has_value()) << c.sid;
    EXPECT_EQ(*key, c.sid);
    keys.push_back(*key);
  }
  // SYSTEM, LOCAL SERVICE, NETWORK SERVICE and two users: five accounts.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(AccountOfUser(nullptr), std::nullopt);
}

}  // namespace
}  // namespace helper::platform::win32
