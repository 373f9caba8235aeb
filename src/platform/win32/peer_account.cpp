// Windows backend. Implementation here must contain only Win32 code.
#include "win32/peer_account.h"

#include <sddl.h>

namespace helper::platform::win32 {

// Finds the process behind one end of a TCP connection in a table of rows, stopping at the first
// match, and turns a user's SID into a string key.
std::optional<DWORD> ClientSocketOwner(std::span<const MIB_TCPROW_OWNER_PID> rows, TcpEnd client, TcpEnd server) {
  // The upper 16 bits may hold anything: 0x12341F90 and 0x1F90 are the same port.
  const auto port_of = [](DWORD port) { return port & 0xFFFF; };
  for (const MIB_TCPROW_OWNER_PID& row : rows) {
    if (row.dwLocalAddr == client.address && port_of(row.dwLocalPort) == port_of(client.port) &&
        row.dwRemoteAddr == server.address && port_of(row.dwRemotePort) == port_of(server.port)) {
      if (row.dwOwningPid == 0) return std::nullopt;
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AccountOfUser(PSID user) {
  if (user == nullptr || !::IsValidSid(user)) return std::nullopt;
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(user, &text)) return std::nullopt;
  // Copied first, since the buffer the system allocated is freed next.
  std::string key(text);
  ::LocalFree(text);
  return key;
}

}  // namespace helper::platform::win32
