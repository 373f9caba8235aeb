// Windows backend. Implementation here must contain only Win32 code.
// The folders of a program file, judged and held from the root down.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "win32/native.h"

namespace helper::platform::win32 {

// Judges the open program file `file`, whose final path in drive form is
// `final_path` ("C:\dir\prog.exe"), and every folder of that path, from the
// root down, by OnlyTrustedCanChange; a folder that is a reparse point
// (junction, mount point, link) is refused. Each folder is opened by its
// "\\?\" path without FILE_SHARE_DELETE, so while the handles are held none
// can be renamed, moved or replaced: once the caller has seen that the file's
// final path is still `final_path`, the folders held are the file's own.
// Fails with ERROR_ACCESS_DENIED for a path an untrusted account can change.
Result<std::vector<UniqueFileHandle>> HoldTrustedFolders(HANDLE file, const std::wstring& final_path);

}  // namespace helper::platform::win32
