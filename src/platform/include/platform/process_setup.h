// What the process needs of its environment before anything else runs.
#pragma once

namespace helper::platform {

// Called once by the process entry, before any thread or descriptor exists.
// POSIX: standard input, output and error that the process was started
// without are pointed at the null device, so no socket, pipe or program
// file opened later can land on descriptor 0, 1 or 2 and be handed to a
// child as its standard stream; SIGPIPE is ignored, so a peer that closes a
// connection or a pipe never ends the service; the soft limit on open
// descriptors is raised to the hard one (a child gets back the limit the
// service started with); blocks of 64 KiB and more are mapped on their own,
// so memory freed when a client is shed goes back to the system; the mount
// table that program paths are judged against is read, and the descriptor
// that watches it for changes opened. Windows:
// nothing is needed
// (a missing standard handle is passed to the child as none).
void PrepareServiceProcess();

// Gives memory the allocator holds free back to the system, where it can
// (glibc: malloc_trim, which also releases whole free pages inside the
// heap). Called once a burst of connections closed to make room is gone.
// Windows: nothing.
void ReturnFreedMemory();

}  // namespace helper::platform
