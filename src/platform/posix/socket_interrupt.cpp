// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/socket_interrupt.h"

#include <sys/socket.h>

namespace helper::platform {

// On Linux a shutdown wakes every waiter on the socket: reads see the end
// of stream, and after SHUT_RDWR writes fail with EPIPE.
void InterruptSocket(std::intptr_t native, SocketInterrupt how) {
  ::shutdown(static_cast<int>(native), how == SocketInterrupt::kReceive ? SHUT_RD : SHUT_RDWR);
}

}  // namespace helper::platform
