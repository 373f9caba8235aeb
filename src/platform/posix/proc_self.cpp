// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "posix/proc_self.h"

#include <fcntl.h>

#include <mutex>
#include <string>

namespace helper::platform::posix {
namespace {

// Turns a descriptor number into a fresh open below directory handles that are opened on first use
// and shared by all later calls.
struct ProcSelf {
  std::once_flag once;
  UniqueFd fd;
  UniqueFd fdinfo;
};

ProcSelf& TheProcSelf() {
  static auto* self = new ProcSelf;  // used until the process ends
  // A failed open is not retried: that handle stays invalid and OpenBelow falls back to the full
  // path.
  std::call_once(self->once, [] {
    self->fd.reset(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    self->fdinfo.reset(::open("/proc/self/fdinfo", O_PATH | O_DIRECTORY | O_CLOEXEC));
  });
  return *self;
}

// `path` must end in a slash: for fd 7 the fallback opens "/proc/self/fd/7", the usual way just
// "7".
UniqueFd OpenBelow(const UniqueFd& directory, const char* path, int fd, int flags) {
  const std::string name = std::to_string(fd);
  if (directory.valid()) return UniqueFd(::openat(directory.get(), name.c_str(), flags));
  return UniqueFd(::open((path + name).c_str(), flags));
}

}  // namespace

void OpenProcSelf() { TheProcSelf(); }

// Flags pass through unchanged, so callers add O_CLOEXEC themselves.
UniqueFd ReopenDescriptor(int fd, int flags) { return OpenBelow(TheProcSelf().fd, "/proc/self/fd/", fd, flags); }

UniqueFd OpenDescriptorInfo(int fd) {
  return OpenBelow(TheProcSelf().fdinfo, "/proc/self/fdinfo/", fd, O_RDONLY | O_CLOEXEC);
}

}  // namespace helper::platform::posix
