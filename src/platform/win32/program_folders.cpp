// Windows backend. Implementation here must contain only Win32 code.
#include "win32/program_folders.h"

#include <aclapi.h>

#include <cstddef>
#include <memory>

#include "platform/error_text.h"
#include "win32/folder_trust.h"

namespace helper::platform::win32 {
namespace {

// Reading the security descriptor is all a folder is opened for; others may
// read and write in it (add files, as a stock folder lets them), but not
// delete or rename it while it is held.
constexpr DWORD kFolderAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The user of the service's own token: LocalSystem for the installed
// service, the prefix's user under Wine.
Result<std::unique_ptr<std::byte[]>> ServiceTokenUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastOsError();
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return LastOsError();
  auto buffer = std::make_unique<std::byte[]>(size);  // new[] aligns it for TOKEN_USER
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return LastOsError();
  return buffer;
}

Result<void> Judge(HANDLE object, TrustRole role, PSID service_user) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = ::GetSecurityInfo(object, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &raw);
  if (status != ERROR_SUCCESS) return OsError{status};
  SecurityDescriptor descriptor(raw);
  if (!OnlyTrustedCanChange(descriptor.get(), role, service_user)) return OsError{ERROR_ACCESS_DENIED};
  return {};
}

// Opens one folder of the path, by its "\\?\" name, without following a
// reparse point: it must be a plain directory.
Result<UniqueFileHandle> OpenFolder(const std::wstring& folder) {
  const std::wstring name = L"\\\\?\\" + folder;
  UniqueFileHandle handle(
      ::CreateFileW(name.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING, kFolderFlags, nullptr));
  if (!handle.valid()) return LastOsError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return LastOsError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return OsError{ERROR_ACCESS_DENIED};
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return OsError{ERROR_DIRECTORY};
  return handle;
}

// How deep below the program's folder the loader reads: a DLL beside the
// program, in "prog.exe.local\", in a private assembly's folder, or in
// "<culture>\<assembly>\" (and "<language>\prog.exe.mui").
constexpr int kLoaderDepth = 3;

// Opens an entry of a folder that is held, for its descriptor: not followed
// if it is a link, and never refused for the way others have it open.
Result<UniqueFileHandle> OpenEntry(const std::wstring& path) {
  constexpr DWORD kAnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueFileHandle handle(
      ::CreateFileW(path.c_str(), READ_CONTROL, kAnyShare, nullptr, OPEN_EXISTING, kFolderFlags, nullptr));
  if (!handle.valid()) return LastOsError();
  return handle;
}

struct FindCloser {
  void operator()(HANDLE find) const { ::FindClose(find); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

// Every file in `folder` ("\\?\C:\dir") passes the file rule and every
// subfolder the program-folder rule, and so on `depth` levels down. A link
// (reparse point) refuses: what it leads to is not judged.
Result<void> JudgeEntries(const std::wstring& folder, int depth, PSID service_user) {
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = folder + L"\\*";
  UniqueFind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();
    return LastOsError();
  }
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return OsError{ERROR_ACCESS_DENIED};
    const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::wstring path = folder + L"\\" + entry.cFileName;
    Result<UniqueFileHandle> handle = OpenEntry(path);
    if (!handle) return handle.error();
    const TrustRole role = is_folder ? TrustRole::kProgramFolder : TrustRole::kProgramFile;
    if (Result<void> judged = Judge(handle.value().get(), role, service_user); !judged) return judged.error();
    if (is_folder && depth > 1) {
      if (Result<void> below = JudgeEntries(path, depth - 1, service_user); !below) return below.error();
    }
  } while (::FindNextFileW(find.get(), &entry));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return LastOsError();
  return {};
}

}  // namespace

Result<std::vector<UniqueFileHandle>> HoldTrustedFolders(HANDLE file, const std::wstring& final_path) {
  const std::size_t last = final_path.rfind(L'\\');
  if (final_path.size() < 4 || final_path[1] != L':' || final_path[2] != L'\\' || last < 2 ||
      last + 1 == final_path.size()) {
    return OsError{ERROR_BAD_PATHNAME};
  }
  Result<std::unique_ptr<std::byte[]>> token_user = ServiceTokenUser();
  if (!token_user) return token_user.error();
  PSID service_user = reinterpret_cast<TOKEN_USER*>(token_user.value().get())->User.Sid;

  // "C:\", then "C:\dir", ... down to the file's own folder.
  std::vector<UniqueFileHandle> held;
  for (std::size_t end = 2; end != std::wstring::npos && end <= last; end = final_path.find(L'\\', end + 1)) {
    const std::wstring folder = final_path.substr(0, end == 2 ? 3 : end);
    Result<UniqueFileHandle> handle = OpenFolder(folder);
    if (!handle) return handle.error();
    const TrustRole role = end == last ? TrustRole::kProgramFolder
                           : end == 2  ? TrustRole::kVolumeRoot
                                       : TrustRole::kFolderAbove;
    if (Result<void> judged = Judge(handle.value().get(), role, service_user); !judged) return judged.error();
    held.push_back(std::move(handle.value()));
  }
  if (Result<void> judged = Judge(file, TrustRole::kProgramFile, service_user); !judged) return judged.error();
  // What the loader takes from beside the program (DLLs, manifests,
  // ".local" redirection, private assemblies, language resources) must be
  // as safe as the program; the folder, held, takes no new entry from others.
  const std::wstring own_folder = L"\\\\?\\" + final_path.substr(0, last);
  if (Result<void> judged = JudgeEntries(own_folder, kLoaderDepth, service_user); !judged) return judged.error();
  return held;
}

}  // namespace helper::platform::win32
