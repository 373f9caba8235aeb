// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/program_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/error_text.h"
#include "posix/native.h"

namespace helper::platform {
namespace {

// A writer that opens a leased file makes the kernel signal the lease holder
// (SIGIO unless F_SETSIG says otherwise), and SIGIO's default action ends the
// process. The service gives the lease back as soon as the launch returns and
// never needs the notice, so the signal is ignored; the writer simply waits
// until the lease is released (or the kernel's lease-break time passes).
void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  });
}

}  // namespace

ProgramFile::ProgramFile() = default;
ProgramFile::ProgramFile(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    ReleaseLock();
    native_ = std::move(other.native_);
  }
  return *this;
}
ProgramFile::~ProgramFile() { ReleaseLock(); }

void ProgramFile::ReleaseLock() {
  if (native_ && native_->leased) {
    fcntl(native_->fd.get(), F_SETLEASE, F_UNLCK);
    native_->leased = false;
  }
}

Result<std::size_t> ProgramFile::Read(std::span<std::byte> buffer) {
  return posix::ReadBlocking(native_->fd.get(), buffer);
}

Result<ProgramFile> OpenProgramFileForReading(std::string_view path) {
  // A NUL would silently cut the path short into another path.
  if (path.find('\0') != std::string_view::npos) return OsError{EINVAL};
  const std::string c_path(path);

  // O_NONBLOCK: opening a FIFO must not wait for a writer. Nothing but a
  // regular file gets past the fstat below, so no read ever blocks on one.
  posix::UniqueFd fd(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return LastOsError();

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return LastOsError();
  if (S_ISDIR(status.st_mode)) return OsError{EISDIR};
  if (!S_ISREG(status.st_mode)) return OsError{EACCES};
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  auto native = std::make_unique<ProgramFile::Native>();
  // A read lease keeps writers out while the file is held: it cannot be
  // taken while another process has the file open for writing (the
  // counterpart of a sharing violation), and a writer that arrives later is
  // held back until the lease is released. Only the owner or a process with
  // CAP_LEASE may take one; elsewhere the file is simply held open.
  IgnoreLeaseBreakSignal();
  if (fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    native->leased = true;
  } else if (errno == EAGAIN || errno == EBUSY) {
    return OsError{ETXTBSY};
  }
  native->fd = std::move(fd);
  return ProgramFile(std::move(native));
}

}  // namespace helper::platform
