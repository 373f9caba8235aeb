// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/socket_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace helper::platform {

bool PeerHasClosed(NativeSocket socket) {
  pollfd watched{};
  watched.fd = static_cast<int>(socket.value);
  watched.events = POLLIN | POLLRDHUP;
  if (::poll(&watched, 1, 0) <= 0) return false;
  if ((watched.revents & (POLLHUP | POLLERR)) != 0) return true;
  // Readable: the end of the stream, or octets still to be read.
  char octet = 0;
  const ssize_t peeked = ::recv(watched.fd, &octet, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return true;
  return peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace helper::platform
