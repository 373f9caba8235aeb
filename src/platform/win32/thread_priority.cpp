// Windows backend. Implementation here must contain only Win32 code.
#include "platform/thread_priority.h"

#include "win32/native.h"

namespace helper::platform {

void TakeServicePriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_NORMAL); }

void NameCurrentThread(const char*) {}

}  // namespace helper::platform
