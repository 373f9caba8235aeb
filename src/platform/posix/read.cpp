// POSIX backend. Implementation here must contain only POSIX / Linux code.
// The one blocking read loop of the backend, for pipes and files alike.
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"
#include "posix/native.h"

namespace helper::platform::posix {

Result<std::size_t> ReadBlocking(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return LastOsError();
  }
}

}  // namespace helper::platform::posix
