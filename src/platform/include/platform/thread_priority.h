// Scheduling priority of the service's own threads.
#pragma once

namespace helper::platform {

// Puts the calling thread at the service's own priority, never below it: a
// thread that hashes a program file, or drains a child's output, must keep
// pace on a busy machine. POSIX: the nice value the process started with (on
// Linux a nice value belongs to the thread, and a new thread takes its
// creator's). Windows: THREAD_PRIORITY_NORMAL within the process's class.
// Needs no privilege, as long as nothing lowered the thread before.
void TakeServicePriority();

// Names the calling thread, so that it can be told apart from outside
// (/proc/<pid>/task/<tid>/comm on Linux, at most 15 characters kept).
// Windows: nothing (the name is for diagnosis only).
void NameCurrentThread(const char* name);

}  // namespace helper::platform
