// Windows backend. Implementation here must contain only Win32 code.
#include "platform/socket_peer.h"

#include "win32/native.h"

namespace helper::platform {

bool PeerHasClosed(NativeSocket socket) {
  WSAPOLLFD watched{};
  watched.fd = static_cast<SOCKET>(socket.value);
  watched.events = POLLRDNORM;
  if (::WSAPoll(&watched, 1, 0) <= 0) return false;
  if ((watched.revents & (POLLHUP | POLLERR)) != 0) return true;
  // Readable: the end of the stream, or octets still to be read.
  char octet = 0;
  const int peeked = ::recv(watched.fd, &octet, 1, MSG_PEEK);
  if (peeked == 0) return true;
  return peeked == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

}  // namespace helper::platform
