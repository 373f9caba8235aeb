// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "posix/mount_table.h"
#include "posix/native.h"

namespace helper::platform {
namespace {

// Each connection holds a descriptor: the soft limit a service manager gives
// by default (often 1,024) would be used up by idle connections long before
// memory is. The hard limit is the administrator's bound; the soft one is
// raised to it.
void RaiseDescriptorLimit() {
  const posix::DescriptorLimit starting = posix::StartingDescriptorLimit();
  if (starting.soft >= starting.hard) return;
  rlimit raised{};
  raised.rlim_cur = starting.hard;
  raised.rlim_max = starting.hard;
  // Fails where the hard limit is beyond what the kernel allows a process
  // (fs.nr_open); the soft limit then stays as it was.
  setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace

posix::DescriptorLimit posix::StartingDescriptorLimit() {
  // Read once, before RaiseDescriptorLimit changes it.
  static const DescriptorLimit limit = [] {
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return DescriptorLimit{};
    return DescriptorLimit{now.rlim_cur, now.rlim_max};
  }();
  return limit;
}

void PrepareServiceProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  posix::ProcessNiceValue();  // taken now, while every thread still has it

  // Blocks of kOwnMappingBytes and more (request heads and bodies, response
  // bodies: what clients make the service hold) get mappings of their own,
  // given back to the system when freed. glibc would otherwise raise the
  // threshold to the largest block freed so far, and such blocks would then
  // leave holes in the heap that the process keeps after a client is shed.
  constexpr int kOwnMappingBytes = 64 * 1024;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);

  RaiseDescriptorLimit();

  // Past descriptors 0 to 2, which are taken by now.
  posix::LoadMountTable();
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace helper::platform
