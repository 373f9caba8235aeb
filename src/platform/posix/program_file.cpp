// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/program_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/error_text.h"
#include "posix/native.h"
#include "posix/path_walk.h"
#include "posix/proc_self.h"
#include "posix/program_trust.h"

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

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: the memfd may be executed, whatever vm.memfd_noexec says
#endif
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U  // Linux 6.3: the memfd may never be executed
#endif

// The memfd a program is copied into: sealable, and executable where the
// kernel allows it. Kernels before 6.3 refuse MFD_EXEC with EINVAL and make
// every memfd executable. Where vm.memfd_noexec is 2 the kernel refuses an
// executable memfd (EACCES): the copy is still made, the file still hashed,
// and it is the exec of the copy that fails, as a launch that fails.
// Otherwise the copy takes the file's permission bits (never set-id ones),
// so that it runs only where the file itself could.
Result<posix::UniqueFd> CreateProgramCopy(mode_t file_mode) {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  posix::UniqueFd copy(::memfd_create("helper-program", flags | MFD_EXEC));
  if (!copy.valid() && errno == EINVAL) copy.reset(::memfd_create("helper-program", flags));
  if (!copy.valid() && errno == EACCES) {
    copy.reset(::memfd_create("helper-program", flags | MFD_NOEXEC_SEAL));
    if (!copy.valid()) return LastOsError();
    return copy;  // sealed against exec: no mode to give
  }
  if (!copy.valid()) return LastOsError();
  if (::fchmod(copy.get(), file_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) return LastOsError();
  return copy;
}

// The walk reaches the file without opening it: an O_PATH descriptor runs
// no driver's open, so a FIFO's writer is not released, a device not woken.
// Only a regular file of the pinned size, on a mount the walk let it enter,
// is then opened for reading, through that very descriptor, and must still
// be the same file.
Result<posix::UniqueFd> OpenWalkedFile(const posix::WalkedPath& walked, std::uint64_t required_size) {
  const struct stat& found = walked.status;
  if (S_ISDIR(found.st_mode)) return OsError{EISDIR};
  if (!S_ISREG(found.st_mode)) return OsError{EACCES};
  if (static_cast<std::uint64_t>(found.st_size) != required_size) return OsError{EFBIG};

  // O_NONBLOCK: whatever lies behind the descriptor, the open never waits.
  posix::UniqueFd fd = posix::ReopenDescriptor(walked.location.get(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd.valid()) return LastOsError();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return LastOsError();
  if (!S_ISREG(opened.st_mode) || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    return OsError{EACCES};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<void> WriteAll(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastOsError();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace posix {

bool Unchanged(const ProgramFile::Native& file) {
  if (file.copy.valid()) return file.copy_sealed;
  // A writer that opens the file starts breaking the lease at once, and from
  // then on F_GETLEASE answers F_UNLCK: an intact lease means no writer has
  // got through since it was taken. Size and change time are a second
  // witness, for a change that does not pass through this inode and so
  // breaks no lease on it: a write to the layer beneath an overlay, say.
  if (!file.leased || ::fcntl(file.fd.get(), F_GETLEASE) != F_RDLCK) return false;
  struct stat now {};
  if (::fstat(file.fd.get(), &now) != 0) return false;
  return now.st_size == file.held.st_size && now.st_ctim.tv_sec == file.held.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == file.held.st_ctim.tv_nsec;
}

}  // namespace posix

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
  Result<std::size_t> read = posix::ReadBlocking(native_->fd.get(), buffer);
  Native& file = *native_;
  if (!read || !file.copy.valid() || file.copy_sealed) return read;
  const std::size_t n = read.value();
  if (n == 0) {
    // The whole file is in the copy: from now on nothing can change it.
    if (::fcntl(file.copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      return LastOsError();
    }
    file.copy_sealed = true;
    return read;
  }
  // The copy holds no more than the file had when it was opened: a file that
  // grows while it is read is refused rather than copied without end.
  if (file.copied + n > static_cast<std::uint64_t>(file.held.st_size)) return OsError{EFBIG};
  if (Result<void> written = WriteAll(file.copy.get(), buffer.data(), n); !written) return written.error();
  file.copied += n;
  return read;
}

std::uint64_t ProgramFile::Size() const { return static_cast<std::uint64_t>(native_->held.st_size); }

bool ProgramFile::Unchanged() const { return native_ && posix::Unchanged(*native_); }

Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size) {
  return OpenProgramFileForReading(path, required_size, kAnyAccount);
}

Result<ProgramFile> OpenProgramFileForReading(std::string_view path, std::uint64_t required_size,
                                              std::uint64_t account) {
  // A NUL would silently cut the path short into another path.
  if (path.find('\0') != std::string_view::npos) return OsError{EINVAL};
  Result<posix::WalkedPath> walked = posix::WalkPath(std::string(path), account);
  if (!walked) return walked.error();
  Result<posix::UniqueFd> opened = OpenWalkedFile(walked.value(), required_size);
  if (!opened) return opened.error();
  posix::UniqueFd fd = std::move(opened.value());

  auto native = std::make_unique<ProgramFile::Native>();
  // A read lease keeps writers out while the file is held: it cannot be
  // taken while another process has the file open for writing, and a writer
  // that arrives later is held back until the lease is released, or until
  // the kernel breaks it after /proc/sys/fs/lease-break-time; Unchanged
  // tells. A lease only sees writers that open this inode, so it is one of
  // the conditions for running in place, never enough on its own.
  IgnoreLeaseBreakSignal();
  native->leased = ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0;
  native->fd = std::move(fd);
  if (::fstat(native->fd.get(), &native->held) != 0) return LastOsError();

  // A script is read by its interpreter while it runs, long after the lease
  // is gone: it always runs from a copy.
  char head[2] = {};
  const ssize_t peeked = ::pread(native->fd.get(), head, sizeof head, 0);
  if (peeked < 0) return LastOsError();
  native->script = peeked == 2 && head[0] == '#' && head[1] == '!';

  // In place only where nobody else can change the file, nor put anything
  // beside it for $ORIGIN to find.
  const bool root_only = walked.value().root_only_directories;
  if (native->leased && !native->script && root_only && posix::RunsInPlace(native->fd.get(), native->held)) {
    posix::KeepInCache(std::move(walked.value().location));
    return ProgramFile(std::move(native));
  }
  // Any other file runs from a private copy, filled by Read as it hashes;
  // the copy needs no lease, so writers are not held back.
  if (native->leased) {
    ::fcntl(native->fd.get(), F_SETLEASE, F_UNLCK);
    native->leased = false;
  }
  Result<posix::UniqueFd> copy = CreateProgramCopy(native->held.st_mode);
  if (!copy) return copy.error();
  native->copy = std::move(copy.value());
  return ProgramFile(std::move(native));
}

}  // namespace helper::platform
