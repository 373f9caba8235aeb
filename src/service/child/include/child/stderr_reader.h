// Turns the bytes of a child's standard-error pipe into LogBuffer entries.
#pragma once

#include <cstddef>

#include "child/log_buffer.h"
#include "platform/process.h"

namespace helper::child {

inline constexpr std::size_t ReaderBufferSize = 8192;  // one pipe read at most

// Reads `pipe` until end of stream, a read error or invalid UTF-8, storing
// each line in `logs` by the LineSplitter's rules, then closes the pipe.
// Blocks; runs on its own thread. `logs` must outlive it.
void RunStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs);

// Starts RunStderrReader on a new detached thread; nobody waits for it. A
// thread that cannot be created ends the process ("failed to spawn thread").
void StartStderrReader(platform::PipeReadEnd pipe, LogBuffer& logs);

}  // namespace helper::child
