// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/native.h"

namespace helper::platform {

int posix::ProcessNiceValue() {
  // Read once, before any thread has changed its own.
  static const int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return nice_value;
}

void TakeServicePriority() {
  // PRIO_PROCESS with a thread id sets that thread alone on Linux.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), posix::ProcessNiceValue());
}

void NameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace helper::platform
