// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/native.h"

namespace helper::platform {
namespace {

// On Linux a nice value belongs to the thread, so this lowers the calling
// thread alone. The lowest priority there is: hashing yields to an I/O
// worker as soon as one has something to do, and still has the processor
// whenever they are idle.
constexpr int kBlockingNiceIncrement = 19;

}  // namespace

int posix::ProcessNiceValue() {
  // Read once, before any thread has changed its own.
  static const int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return nice_value;
}

void LowerCurrentThreadPriority() {
  const int base = posix::ProcessNiceValue();
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), base + kBlockingNiceIncrement);
}

}  // namespace helper::platform
