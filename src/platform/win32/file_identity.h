// Windows backend. Implementation here must contain only Win32 code.
// Whether a path, opened again, leads to a file already held open.
#pragma once

#include <string>

#include "platform/result.h"
#include "win32/native.h"

namespace helper::platform::win32 {

// Opens `path` as CreateProcessW reads it (a Win32 path, links followed)
// and succeeds only when it is the file `held` is open on. The file is
// compared by what the system tells of it: its volume serial and file ID
// (the 128-bit one where the file system gives it, else the 64-bit index),
// its size, and its creation, last-write and change times. On Windows the
// volume and file ID name one file; under Wine the ID is the Unix inode and
// the serial that of the drive, so the size and times have to tell apart
// two files with the same inode on two file systems of one drive.
// Fails with ERROR_ACCESS_DENIED when the path leads to another file.
Result<void> PathLeadsToHeldFile(const std::wstring& path, HANDLE held);

}  // namespace helper::platform::win32
