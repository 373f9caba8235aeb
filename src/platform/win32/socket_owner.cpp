// Windows backend. Implementation here must contain only Win32 code.
#include "platform/socket_owner.h"

#include <vector>

#include "win32/native.h"
#include "win32/peer_account.h"

namespace helper::platform {
namespace {

using win32::UniqueHandle;

ULONGLONG AsNumber(FILETIME time) { return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

std::optional<DWORD> OwnerPid(const sockaddr_in& client, const sockaddr_in& server) {
  std::vector<char> table;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    status = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  return win32::ClientSocketOwner(std::span(rows->table, rows->dwNumEntries),
                                  {client.sin_addr.s_addr, client.sin_port},
                                  {server.sin_addr.s_addr, server.sin_port});
}

// The user of process `pid`, if it started before `accepted` (a later one
// took the PID of the socket's owner after it ended).
std::optional<std::string> UserOf(DWORD pid, ULONGLONG accepted) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) || AsNumber(created) > accepted) {
    return std::nullopt;
  }
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
  UniqueHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return win32::AccountOfUser(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace

void PrepareAccountLookups() {}  // the table is read afresh for each accept

std::optional<std::string> PeerAccount(NativeSocket socket) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const auto native = static_cast<SOCKET>(socket.value);
  sockaddr_in server{}, client{};
  int server_size = sizeof(server), client_size = sizeof(client);
  if (::getsockname(native, reinterpret_cast<sockaddr*>(&server), &server_size) != 0 ||
      ::getpeername(native, reinterpret_cast<sockaddr*>(&client), &client_size) != 0 ||
      server.sin_family != AF_INET) {
    return std::string(kUnknownAccount);
  }
  // Where the system does not tell (no row, a process gone or not to be
  // opened, Wine's Linux clients with no Windows process), one account
  // for all such clients.
  const std::optional<DWORD> pid = OwnerPid(client, server);
  if (!pid) return std::string(kUnknownAccount);
  std::optional<std::string> user = UserOf(*pid, AsNumber(now));
  return user ? std::move(user) : std::string(kUnknownAccount);
}

}  // namespace helper::platform
