// The process-wide slot for the single child, and the operations on it.
#pragma once

#include <string>
#include <string_view>

#include "platform/program_file.h"

namespace helper::hub {

// Takes the child out of the slot, terminates it and waits, without a time
// limit, until it has ended; with no child it returns at once. Holds the
// ChildSlot lock throughout, so start requests, stop requests and the Stop
// control queue behind one another.
void StopChild();

// A start request's StopChild then LaunchChild, under one holding of the
// ChildSlot lock, so that no other request can put a child in between that
// would then be displaced out of reach of StopChild.
//
// LaunchChild launches `path` with the single argument `arg` as the new child
// and starts its StderrReader; `program` is the open file whose digest was
// accepted. Returns "" after a launch; otherwise the failure text, which has
// already been stored in the LogBuffer as one entry, and the slot is left
// empty.
std::string ReplaceChild(std::string_view path, std::string_view arg, platform::ProgramFile& program);

// The service is stopping: from now on every launch fails, so no child can
// outlive the service. Then stops the child as StopChild does.
void StopChildForShutdown();

// The failure text of a launch attempted after StopChildForShutdown.
inline constexpr std::string_view kServiceStoppingText =
    "the service is stopping; no program can be started";
// The failure text of an argument that contains a NUL character.
inline constexpr std::string_view kNulInArgumentText = "nul byte found in provided data";

}  // namespace helper::hub
