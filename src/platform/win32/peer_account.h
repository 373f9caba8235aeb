// Windows backend. Implementation here must contain only Win32 code.
// The pure steps of finding a client's account: which row of the TCP table
// is the client's end of a connection, and what account a token's user is.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace helper::platform::win32 {

// An IPv4 address and port as the TCP table keeps them (network order).
struct TcpEnd {
  DWORD address = 0;
  DWORD port = 0;  // in the low 16 bits
};

// The owner PID of the row whose local end is `client` and remote end
// `server`: the client's side of our connection. None when there is no
// such row, or when the owner is the System Idle Process (PID 0, a socket
// that has lost its process).
std::optional<DWORD> ClientSocketOwner(std::span<const MIB_TCPROW_OWNER_PID> rows, TcpEnd client, TcpEnd server);

// The account key of a token's user: its SID as text ("S-1-5-21-..."), one
// key per user whatever its logon session or process. None for a SID that
// is not valid.
std::optional<std::string> AccountOfUser(PSID user);

}  // namespace helper::platform::win32
