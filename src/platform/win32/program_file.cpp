// Windows backend. Implementation here must contain only Win32 code.
#include "platform/program_file.h"

#include "platform/error_text.h"
#include "win32/native.h"

namespace helper::platform {

ProgramFile::ProgramFile() = default;
ProgramFile::ProgramFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<std::size_t> ProgramFile::Read(std::span<std::byte> buffer) {
  return win32::ReadBlocking(native_->file.get(), buffer);
}

// The share mode is the lock, and it lasts as long as the handle.
void ProgramFile::ReleaseLock() {}

Result<ProgramFile> OpenProgramFileForReading(std::string_view path) {
  Result<std::wstring> wide = win32::ToWide(path);
  if (!wide) return wide.error();
  // Read access only; others may read too, but nobody may write, rename or
  // delete the file while it is open; never created.
  win32::UniqueFileHandle file(::CreateFileW(wide.value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return LastOsError();
  // A device or a named pipe is no program file; refuse it before reading
  // anything from it (a read could block for ever).
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return OsError{ERROR_BAD_FILE_TYPE};
  auto native = std::make_unique<ProgramFile::Native>();
  native->file = std::move(file);
  return ProgramFile(std::move(native));
}

}  // namespace helper::platform
