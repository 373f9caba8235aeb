// Which local account a loopback connection's client is.
#pragma once

#include <optional>
#include <string>

#include "platform/listener.h"

namespace helper::platform {

// The key of every client whose account the system does not tell (Windows
// only): such clients share one account.
inline constexpr std::string_view kUnknownAccount = "unknown";

// The local account that owns the client's end of the loopback connection
// `socket`, asked of the system once, as it is accepted: a key that is the
// same for every socket of one account and differs between accounts. No
// value when the client's socket is already gone (closed, orphaned) or
// cannot be found: the connection belongs to no account. Linux: the owner
// of the peer's socket, which is whoever created it, as sock_diag finds it
// by its exact addresses and ports (no privilege needed). Windows: the user
// of the process that owns the peer's socket and started before the
// accept, or kUnknownAccount where the system does not tell it. Called from
// one thread at a time.
std::optional<std::string> PeerAccount(NativeSocket socket);

// Opens, before the first accept, what PeerAccount keeps for the life of
// the process (Linux: its netlink socket), so that the service's set of
// descriptors is the same before and after its first client. A failure
// here is left for PeerAccount to retry.
void PrepareAccountLookups();

}  // namespace helper::platform
