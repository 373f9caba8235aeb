// POSIX backend. Implementation here must contain only POSIX / Linux code.
#include "platform/program_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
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

// File systems whose contents come from a server (another machine, another
// cluster node, a host, or a process of this machine): the server can hand
// the digest check one set of bytes and the loader another, and no lease
// keeps it from changing the file. Their magic numbers, as statfs reports
// them (linux/magic.h and the file systems' own sources).
constexpr std::array<std::uint32_t, 18> kServedFileSystems = {
    0x65735546,  // FUSE (also fuseblk and virtiofs), every user-space file system
    0x00006969,  // NFS
    0x0000517b,  // SMB (smbfs)
    0xff534d42,  // CIFS
    0xfe534d42,  // SMB2 and SMB3
    0x01021997,  // 9p (v9fs)
    0x00c36400,  // Ceph
    0x5346414f,  // AFS (OpenAFS)
    0x6b414653,  // kAFS
    0x73757245,  // Coda
    0x7461636f,  // OCFS2
    0x01161970,  // GFS2
    0x0000564c,  // NCP
    0x0bd00bd0,  // Lustre
    0x47504653,  // GPFS
    0x20030528,  // OrangeFS
    0x19830326,  // BeeGFS
    0x786f4256,  // VirtualBox shared folders
};

// Fails with EREMOTE for a file on one of those file systems, and with
// fstatfs's own error where the file system cannot be told.
Result<void> RefuseServedFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return LastOsError();
  const auto magic = static_cast<std::uint32_t>(fs.f_type);
  for (std::uint32_t served : kServedFileSystems) {
    if (magic == served) return OsError{EREMOTE};
  }
  return {};
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: the memfd may be executed, whatever vm.memfd_noexec says
#endif

// The memfd a script is copied into: sealable, and executable where the
// kernel knows MFD_EXEC (older kernels refuse the flag with EINVAL and make
// every memfd executable).
Result<posix::UniqueFd> CreateScriptCopy() {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  posix::UniqueFd copy(::memfd_create("helper-script", flags | MFD_EXEC));
  if (!copy.valid() && errno == EINVAL) copy.reset(::memfd_create("helper-script", flags));
  if (!copy.valid()) return LastOsError();
  return copy;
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
  if (!read || !file.script_copy.valid() || file.copy_sealed) return read;
  const std::size_t n = read.value();
  if (n == 0) {
    // The whole file is in the copy: from now on nothing can change it.
    if (::fcntl(file.script_copy.get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      return LastOsError();
    }
    file.copy_sealed = true;
    return read;
  }
  if (file.copied + n > kScriptCopyLimit) return OsError{EFBIG};
  if (Result<void> written = WriteAll(file.script_copy.get(), buffer.data(), n); !written) {
    return written.error();
  }
  file.copied += n;
  return read;
}

std::uint64_t ProgramFile::Size() const { return static_cast<std::uint64_t>(native_->held.st_size); }

bool ProgramFile::Unchanged() const { return native_ && posix::Unchanged(*native_); }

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
  if (Result<void> local = RefuseServedFileSystem(fd.get()); !local) return local.error();
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  auto native = std::make_unique<ProgramFile::Native>();
  // A read lease keeps writers out while the file is held: it cannot be
  // taken while another process has the file open for writing (the
  // counterpart of a sharing violation), and a writer that arrives later is
  // held back until the lease is released, or until the kernel breaks it
  // after /proc/sys/fs/lease-break-time; Unchanged tells. Only the owner or
  // a process with CAP_LEASE may take one: a file that cannot be held is
  // not used.
  IgnoreLeaseBreakSignal();
  if (fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
    return OsError{static_cast<std::uint32_t>(errno == EAGAIN || errno == EBUSY ? ETXTBSY : errno)};
  }
  native->leased = true;
  native->fd = std::move(fd);
  if (::fstat(native->fd.get(), &native->held) != 0) return LastOsError();

  // A script is read by its interpreter while it runs, long after the lease
  // is gone: it runs from a copy that Read fills.
  char head[2] = {};
  const ssize_t peeked = ::pread(native->fd.get(), head, sizeof head, 0);
  if (peeked < 0) return LastOsError();
  if (peeked == 2 && head[0] == '#' && head[1] == '!') {
    Result<posix::UniqueFd> copy = CreateScriptCopy();
    if (!copy) return copy.error();
    native->script_copy = std::move(copy.value());
  }
  return ProgramFile(std::move(native));
}

}  // namespace helper::platform
