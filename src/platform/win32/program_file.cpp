// Windows backend. Implementation here must contain only Win32 code.
#include "platform/program_file.h"

#include <cstdint>

#include "platform/error_text.h"
#include "platform/windows_path.h"
#include "win32/file_identity.h"
#include "win32/native.h"
#include "win32/program_folders.h"

namespace helper::platform {

ProgramFile::ProgramFile() = default;
ProgramFile::ProgramFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<std::size_t> ProgramFile::Read(std::span<std::byte> buffer) {
  return win32::ReadBlocking(native_->file.get(), buffer);
}

// A size that cannot be read is one no file can have (beyond the largest
// file offset), so no pinned size matches it.
std::uint64_t ProgramFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native_->file.get(), &size)) return UINT64_MAX;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The share mode is the lock, and it lasts as long as the handle; the
// folders were held only until the launch.
void ProgramFile::ReleaseLock() {
  if (native_) native_->folders.clear();
}
namespace {

// Whether the path the launch will name leads to the held file. A path
// that Win32 reads as another name ("prog.exe.", "nul.txt") is never
// launched (the launch fails with its own text), so it is not opened here:
// opened, it could name a device.
Result<void> LaunchPathLeadsTo(const std::wstring& final_path, HANDLE file) {
  Result<std::wstring> as_read = win32::FullPathName(final_path);
  if (!as_read || as_read.value() != final_path) return {};
  return win32::PathLeadsToHeldFile(final_path, file);
}

}  // namespace

// The share mode keeps the bytes; what is asked again is whether the path
// the launch names still leads to them (see OpenProgramFileForReading).
bool ProgramFile::Unchanged() const {
  return native_ != nullptr && LaunchPathLeadsTo(native_->final_path, native_->file.get());
}

namespace {

constexpr std::wstring_view kLongPathPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

// GetFinalPathNameByHandleW with the default flags: the normalised path
// with a drive letter, in the \\?\ form.
Result<std::wstring> FinalPathOf(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return LastOsError();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // too small: `length` includes the terminating NUL
  }
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         ::CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// A remote file: only a remote file system answers FileRemoteProtocolInfo
// (a local file gives ERROR_INVALID_PARAMETER, and Wine, which knows no
// such class, ERROR_CALL_NOT_IMPLEMENTED: neither is taken as remote).
bool AnswersRemoteProtocol(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO info{};
  return ::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &info, sizeof info) != FALSE;
}

// Opening a named pipe connects to its server, which may then act with the
// token of the service's account; with these flags it is handed only an
// identification token, which cannot act. Junctions and object-manager
// links can lead a path that looks like a file to a pipe, so this holds
// where the path check cannot see. The bit is that of
// FILE_FLAG_OPEN_NO_RECALL as well: a cloud file that is not on the disk
// yet is not fetched, and cannot be read.
constexpr DWORD kOpenFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The path that is judged and then opened: GetFullPathNameW's reading of the
// client's path, in which Win32 has already put device names as "\\.\NAME"
// and resolved the current directory. Refused unless it is a drive, long or
// volume path (IsAllowedWindowsProgramPath), before anything is opened: the
// open of a pipe connects to its server, that of a UNC path logs on to
// another host, and that of a device can act on it.
Result<std::wstring> AllowedFullPath(std::string_view path) {
  Result<std::wstring> wide = win32::ToWide(path);
  if (!wide) return wide.error();
  Result<std::wstring> full = win32::FullPathName(wide.value());
  if (!full) return full.error();
  const std::string judged = win32::ToUtf8(full.value());
  // ToUtf8 replaces an unpaired surrogate; the text judged must be the text opened.
  Result<std::wstring> back = win32::ToWide(judged);
  if (!back || back.value() != full.value()) return OsError{ERROR_BAD_PATHNAME};
  if (!IsAllowedWindowsProgramPath(judged)) return OsError{ERROR_BAD_PATHNAME};
  return full;
}

// The final path of the open file in drive form ("C:\dir\prog.exe"), or
// why it has none. Only a path on a drive letter can be handed to
// CreateProcessW and cmd.exe as it is; a UNC path or a network drive is
// remote.
Result<std::wstring> LocalDrivePath(HANDLE file) {
  Result<std::wstring> final_path = FinalPathOf(file);
  if (!final_path) return final_path.error();
  std::wstring& name = final_path.value();
  if (StartsWithNoCase(name, kLongUncPrefix)) return OsError{ERROR_NOT_SUPPORTED};
  if (!StartsWithNoCase(name, kLongPathPrefix)) return OsError{ERROR_BAD_PATHNAME};
  name.erase(0, kLongPathPrefix.size());
  if (name.size() < 3 || name[1] != L':' || name[2] != L'\\') return OsError{ERROR_BAD_PATHNAME};
  const std::wstring root = name.substr(0, 3);
  if (::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) return OsError{ERROR_NOT_SUPPORTED};
  return final_path;
}

}  // namespace

// Nothing of an open is left waiting in the system here: the account is not
// needed.
Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size,
                                              std::uint64_t /*account*/) {
  return OpenProgramFileForReading(path, required_size);
}

Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size) {
  Result<std::wstring> full_path = AllowedFullPath(path);
  if (!full_path) return full_path.error();
  // Read access only; others may read too, but nobody may write, rename or
  // delete the file while it is open; never created.
  win32::UniqueFileHandle file(::CreateFileW(full_path.value().c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, kOpenFlags,
                                             nullptr));
  if (!file.valid()) return LastOsError();
  // A device or a named pipe is no program file, whatever led to it; refuse
  // it before reading anything from it (a read could block for ever).
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return OsError{ERROR_BAD_FILE_TYPE};
  // Nor is a file of another size than the pinned one looked at any further;
  // the share mode keeps the size as it is now.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return LastOsError();
  if (static_cast<std::uint64_t>(size.QuadPart) != required_size) return OsError{ERROR_FILE_INVALID};

  // A file on another machine is refused before it is read: its server can
  // hand the digest check one set of bytes and the loader another.
  if (AnswersRemoteProtocol(file.get())) return OsError{ERROR_NOT_SUPPORTED};
  Result<std::wstring> final_path = LocalDrivePath(file.get());
  if (!final_path) return final_path.error();
  const std::wstring& name = final_path.value();

  // The loader looks for DLLs beside the program first: it runs only from
  // folders no other account can change, which stay held until the launch.
  Result<std::vector<win32::UniqueFileHandle>> folders = win32::HoldTrustedFolders(file.get(), name);
  if (!folders) return folders.error();
  // Held, no folder can be renamed: if the file is still where the walk
  // began, the folders judged are its own.
  Result<std::wstring> walked_path = LocalDrivePath(file.get());
  if (!walked_path || walked_path.value() != name) return OsError{ERROR_ACCESS_DENIED};
  // The launch names the file by that path, and the name a handle reports
  // need not lead to it: Wine takes it from realpath() of the client's path
  // apart from the open (a link re-pointed between the two, a path through
  // another mount namespace's /proc/<pid>/root). The path must lead to the
  // held file itself, and the folders that are held keep it so.
  if (Result<void> same = LaunchPathLeadsTo(name, file.get()); !same) return same.error();

  auto native = std::make_unique<ProgramFile::Native>();
  native->file = std::move(file);
  native->folders = std::move(folders.value());
  native->final_path = std::move(final_path.value());
  return ProgramFile(std::move(native));
}

}  // namespace helper::platform
