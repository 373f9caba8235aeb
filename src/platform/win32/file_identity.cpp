// Windows backend. Implementation here must contain only Win32 code.
#include "win32/file_identity.h"

#include <cstring>

#include "platform/error_text.h"

namespace helper::platform::win32 {
namespace {

// What two handles on one file answer alike. The last-access time is left
// out: reading the file may change it.
struct FileIdentity {
  bool has_file_id = false;
  FILE_ID_INFO file_id{};
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER change_time{};
};

Result<FileIdentity> IdentityOf(HANDLE file) {
  FileIdentity identity;
  if (!::GetFileInformationByHandle(file, &identity.info)) return LastOsError();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return LastOsError();
  identity.change_time = basic.ChangeTime;
  // Not every file system answers it (FAT gives no 128-bit ID).
  identity.has_file_id =
      ::GetFileInformationByHandleEx(file, FileIdInfo, &identity.file_id, sizeof identity.file_id) != FALSE;
  return identity;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.has_file_id != b.has_file_id) return false;
  if (a.has_file_id && (a.file_id.VolumeSerialNumber != b.file_id.VolumeSerialNumber ||
                        std::memcmp(&a.file_id.FileId, &b.file_id.FileId, sizeof a.file_id.FileId) != 0)) {
    return false;
  }
  const BY_HANDLE_FILE_INFORMATION& x = a.info;
  const BY_HANDLE_FILE_INFORMATION& y = b.info;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow && x.nFileSizeHigh == y.nFileSizeHigh &&
         x.nFileSizeLow == y.nFileSizeLow && SameTime(x.ftCreationTime, y.ftCreationTime) &&
         SameTime(x.ftLastWriteTime, y.ftLastWriteTime) && a.change_time.QuadPart == b.change_time.QuadPart;
}

// Attributes only: an open for them alone is never refused by the share
// mode of the held handle, and reads nothing. The same flags as the first
// open, so a pipe that a link leads to now cannot act as the service.
constexpr DWORD kAccess = FILE_READ_ATTRIBUTES;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

}  // namespace

Result<void> PathLeadsToHeldFile(const std::wstring& path, HANDLE held) {
  UniqueFileHandle again(::CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!again.valid()) return LastOsError();
  if (::GetFileType(again.get()) != FILE_TYPE_DISK) return OsError{ERROR_ACCESS_DENIED};
  Result<FileIdentity> held_identity = IdentityOf(held);
  if (!held_identity) return held_identity.error();
  Result<FileIdentity> found = IdentityOf(again.get());
  if (!found) return OsError{ERROR_ACCESS_DENIED};
  if (!SameFile(held_identity.value(), found.value())) return OsError{ERROR_ACCESS_DENIED};
  return {};
}

}  // namespace helper::platform::win32
