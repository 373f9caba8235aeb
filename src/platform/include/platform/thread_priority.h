// Scheduling priority of the threads that do blocking work.
#pragma once

namespace helper::platform {

// Lowers the calling thread's scheduling priority below the I/O workers',
// so that hashing a large file never keeps them from answering. A child
// launched from such a thread runs at the service's own priority: POSIX
// gives it back the nice value the process started with (this needs the
// privilege the service normally has; without it the child keeps the lower
// priority), and on Windows a thread's priority never passes to a process.
void LowerCurrentThreadPriority();

}  // namespace helper::platform
