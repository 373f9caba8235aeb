// The control API's listening socket.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace helper::platform {

// A native socket value (int on POSIX, SOCKET on Windows), handed over to the
// asynchronous runtime, which owns it from then on.
struct NativeSocket {
  std::intptr_t value = -1;
};

// Creates a TCP listener on 127.0.0.1:`port`, IPv4 only: a stream socket that
// no child can inherit, bound, listening with `backlog`, non-blocking.
// Windows: WSAStartup 2.2 once, WSASocketW with WSA_FLAG_NO_HANDLE_INHERIT
// (falling back to SetHandleInformation), no address-reuse option. POSIX:
// SOCK_CLOEXEC, and SO_REUSEADDR so a restart within TIME_WAIT can bind. On
// failure the socket, if created, is closed.
Result<NativeSocket> CreateLoopbackListener(std::uint16_t port, int backlog);

}  // namespace helper::platform
