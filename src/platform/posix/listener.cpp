// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/error_text.h"
#include "posix/unique_fd.h"

namespace helper::platform {

Result<NativeSocket> CreateLoopbackListener(std::uint16_t port, int backlog) {
  // Close-on-exec from birth, so no child can inherit the listener.
  posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return LastOsError();

  // Lets a restart bind while connections of the previous run sit in
  // TIME_WAIT. Unlike Windows' option of the same name, Linux never lets a
  // second live listener take the port with it.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return LastOsError();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastOsError();
  }
  if (::listen(fd.get(), backlog) != 0) return LastOsError();

  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return LastOsError();
  return NativeSocket{fd.release()};
}

}  // namespace helper::platform
