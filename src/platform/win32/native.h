// Windows backend. Implementation here must contain only Win32 code.
// The backend's own helpers: handle owners, text conversion at the API
// boundary, and the state behind the platform layer's opaque owners.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/result.h"

namespace helper::platform::win32 {

// Move-only owner of a Windows handle; the traits say which value means
// "none" (file handles use INVALID_HANDLE_VALUE, process, thread and pipe
// handles use null). The destructor closes it.
template <typename Traits>
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  bool valid() const { return handle_ != Traits::kInvalid; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, Traits::kInvalid); }
  void reset(HANDLE handle = Traits::kInvalid) {
    HANDLE old = std::exchange(handle_, handle);
    if (old != Traits::kInvalid) ::CloseHandle(old);
  }

 private:
  HANDLE handle_ = Traits::kInvalid;
};

struct KernelHandleTraits {
  static inline const HANDLE kInvalid = nullptr;
};
struct FileHandleTraits {
  static inline const HANDLE kInvalid = INVALID_HANDLE_VALUE;
};

using UniqueHandle = ScopedHandle<KernelHandleTraits>;          // processes, threads, pipes
using UniqueFileHandle = ScopedHandle<FileHandleTraits>;       // CreateFileW results

// UTF-8 to UTF-16 for a call of the Windows API; the result's c_str() is the
// NUL-terminated buffer. A NUL inside `text` fails with ERROR_INVALID_NAME,
// never a truncation; invalid UTF-8 fails with ERROR_NO_UNICODE_TRANSLATION.
Result<std::wstring> ToWide(std::string_view text);

// One blocking ReadFile of up to buffer.size() bytes. 0 is the end of the
// data: end of file, and for a pipe every write end closed
// (ERROR_HANDLE_EOF, ERROR_BROKEN_PIPE, ERROR_NO_DATA).
Result<std::size_t> ReadBlocking(HANDLE handle, std::span<std::byte> buffer);

// GetFullPathNameW: `path` made absolute against the current directory, with
// each "/" turned into a backslash, "." and ".." resolved, trailing dots and
// spaces dropped, and a name that Win32 takes for a device put as "\\.\NAME".
// A "\\?\" path is left as it is (Wine resolves ".." in it too).
Result<std::wstring> FullPathName(const std::wstring& path);

// UTF-16 from the Windows API to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string ToUtf8(std::wstring_view text);

}  // namespace helper::platform::win32

namespace helper::platform {

struct ProgramFile::Native {
  win32::UniqueFileHandle file;  // GENERIC_READ, shared for reading only
  // The file the handle names, as GetFinalPathNameByHandleW answers when it
  // is opened, without its \\?\ prefix ("C:\dir\program.exe"): what the
  // launch runs, whatever a link in the client's path points to later.
  std::wstring final_path;
  // The folders of final_path from the root down, held open without
  // FILE_SHARE_DELETE from the judgement of who may change them until the
  // launch has returned (ReleaseLock).
  std::vector<win32::UniqueFileHandle> folders;
};

struct PipeReadEnd::Native {
  win32::UniqueHandle read;
};

struct ChildProcess::Native {
  win32::UniqueHandle process;  // full access, as CreateProcessW returns it
  win32::UniqueHandle thread;   // the primary thread; only ever closed
  // A command script's file, held open with the share mode of the digest
  // check while cmd.exe reads it line by line; none for a program image.
  win32::UniqueFileHandle script_hold;
};

}  // namespace helper::platform
