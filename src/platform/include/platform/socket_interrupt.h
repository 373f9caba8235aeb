// Ending a connection's socket from any thread, without touching the object
// that owns it.
#pragma once

#include <cstdint>

namespace helper::platform {

// How much of the connection ends.
enum class SocketInterrupt {
  kReceive,  // the owner's reads end as at the client's end of stream; it can still write
  kBoth,     // reads and writes end
};

// Ends the receiving side (or both sides) of the connected socket `native`,
// so that the operations its owner has waiting on it complete at once and the
// owner closes it. Safe from any thread while the owner still holds the
// socket open; the caller must make sure of that. Failures are ignored: a
// socket that is already ending needs nothing more.
void InterruptSocket(std::intptr_t native, SocketInterrupt how);

}  // namespace helper::platform
