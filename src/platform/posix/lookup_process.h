// Linux backend: Linux-only code (memfd, pidfd, execveat, statx, a Btrfs ioctl), not portable POSIX.
// A lookup that may wait, made by a short-lived process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "posix/unique_fd.h"

namespace helper::platform::posix {

// Lookups given up on and not yet ended, in all and per account key. A
// process stuck in the kernel (a directory lock another user holds) holds
// a process slot, its stack and the directory it looks in, nothing else.
constexpr int kMaxLookupProcesses = 16;
constexpr int kMaxLookupProcessesPerAccount = 4;

// openat2(directory, name, how) for one component (`flags`, `resolve` as
// open_how has them), run in a process that shares the service's memory
// but holds no descriptor of the service's but `directory`: a lookup the
// kernel makes wait on a directory lock stalls that process alone, and not
// the service's exit. The O_PATH descriptor it finds comes back over a
// socket. Fails with ETIMEDOUT once `deadline` has passed (the process is
// killed and left to end when the lock is let go), and with EAGAIN at once
// while the caps above are reached.
Result<UniqueFd> LookUpAside(int directory, const std::string& name, std::uint64_t flags, std::uint64_t resolve,
                             std::chrono::steady_clock::time_point deadline, std::uint64_t account);

}  // namespace helper::platform::posix
