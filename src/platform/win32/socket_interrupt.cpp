// Windows backend. Implementation here must contain only Win32 code.
#include "platform/socket_interrupt.h"

#include "win32/native.h"

namespace helper::platform {

// A shutdown does not complete the overlapped operations already waiting on
// the socket: they are cancelled too (they complete with
// ERROR_OPERATION_ABORTED, which the owner takes for the end of the
// connection). Only receives are waiting while the owner can still write.
void InterruptSocket(std::intptr_t native, SocketInterrupt how) {
  const auto socket = static_cast<SOCKET>(native);
  ::shutdown(socket, how == SocketInterrupt::kReceive ? SD_RECEIVE : SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

}  // namespace helper::platform
