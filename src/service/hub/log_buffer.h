// The process-wide record of the child's recent standard-error lines.
#pragma once

#include <cstddef>
#include <string>

namespace helper::hub {

inline constexpr std::size_t LogBufferCapacity = 100;  // entries kept, oldest dropped first

// Stores `line` (UTF-8, without terminator) plus one line feed as the newest
// entry, dropping the oldest when 100 are held. Takes the LogBuffer lock once.
// Never called while holding the LogBuffer lock; may be called while holding
// the ChildSlot lock (that order, never the reverse).
void AppendLine(std::string line);

// All entries, oldest first, joined with one line feed between each two. So
// the lines a and b give "a\n\nb\n"; an empty buffer gives "".
std::string SnapshotText();

}  // namespace helper::hub
