// Linux backend: sock_diag, which is Linux only.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "posix/unique_fd.h"

namespace helper::platform {
namespace {

using posix::UniqueFd;

struct Lookup {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The peer's socket as sock_diag names it: from its side, its own address
// is our peer's and its destination ours.
bool DescribePeerSocket(int fd, inet_diag_req_v2& request) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof(local), peer_size = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
  if (local.ss_family != peer.ss_family) return false;
  request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_if = 0;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
    request.id.idiag_sport = theirs.sin_port;
    request.id.idiag_dport = ours.sin_port;
    std::memcpy(request.id.idiag_src, &theirs.sin_addr, sizeof(theirs.sin_addr));
    std::memcpy(request.id.idiag_dst, &ours.sin_addr, sizeof(ours.sin_addr));
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(peer);
    request.id.idiag_sport = theirs.sin6_port;
    request.id.idiag_dport = ours.sin6_port;
    std::memcpy(request.id.idiag_src, &theirs.sin6_addr, sizeof(theirs.sin6_addr));
    std::memcpy(request.id.idiag_dst, &ours.sin6_addr, sizeof(ours.sin6_addr));
    return true;
  }
  return false;
}

// One netlink socket for the process, made before the first accept and
// kept (made again on a later accept when it could not be: out of
// descriptors, say). Accepts come one at a time, so the lock is never
// waited for.
struct DiagChannel {
  std::mutex lock;
  UniqueFd socket;
};

DiagChannel& TheDiagChannel() {
  static DiagChannel channel;
  return channel;
}

// With the channel's lock held.
int OpenedDiagSocket(DiagChannel& channel) {
  if (!channel.socket.valid()) {
    channel.socket.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  }
  return channel.socket.get();
}

}  // namespace

void PrepareAccountLookups() {
  DiagChannel& channel = TheDiagChannel();
  std::lock_guard<std::mutex> hold(channel.lock);
  OpenedDiagSocket(channel);
}

std::optional<std::string> PeerAccount(NativeSocket socket) {
  Lookup lookup{};
  if (!DescribePeerSocket(static_cast<int>(socket.value), lookup.request)) return std::nullopt;
  DiagChannel& channel = TheDiagChannel();
  std::lock_guard<std::mutex> hold(channel.lock);
  const int diag = OpenedDiagSocket(channel);
  if (diag < 0) return std::nullopt;
  lookup.header.nlmsg_len = sizeof(lookup);
  lookup.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel's exact lookup of the one socket.
  lookup.header.nlmsg_flags = NLM_F_REQUEST;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &lookup, sizeof(lookup), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[1024];
  ssize_t size = -1;
  do {
    size = ::recv(diag, reply, sizeof(reply), 0);
  } while (size < 0 && errno == EINTR);
  if (size < 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // An error (not found) or anything but the one answer: no account.
  if (!NLMSG_OK(header, static_cast<unsigned>(size)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket that has lost its file (closed, orphaned, in TIME_WAIT)
  // reports uid 0: whoever it was, it is no one's now.
  if (found->idiag_inode == 0) return std::nullopt;
  return std::to_string(found->idiag_uid);
}

}  // namespace helper::platform
