// Turns the bytes of a child's standard-error pipe into LogBuffer entries.
#pragma once

#include <cstddef>

#include "child/log_buffer.h"
#include "platform/process.h"

namespace helper::child {

inline constexpr std::size_t ReaderBufferSize = 8192;  // one pipe read at most
inline constexpr const char* kReaderThreadName = "helper-stderr";  // as /proc shows it

// Reads `pipe` until end of stream or a read error, storing each line in
// `logs` by the LineSplitter's rules until they stop at invalid UTF-8, then
// closes the pipe. After that stop the rest is read and dropped, so a
// child's writes never fail for want of a reader. Blocks; runs on its own
// thread. `logs` must outlive it.
void RunStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs);

// Starts RunStderrReader on a new detached thread, at the service's own
// priority; nobody waits for it. A
// thread that cannot be created ends the process ("failed to spawn thread").
void StartStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs);

}  // namespace helper::child
