// Windows backend. Implementation here must contain only Win32 code.
#include "platform/listener.h"

#include <string>

#include "platform/error_text.h"
#include "platform/service_manager.h"
#include "win32/native.h"

namespace helper::platform {
namespace {

// Windows Sockets 2.2, started once per process before the first socket.
void StartWindowsSocketsOnce() {
  static const int result = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) {
    FatalError("Windows Sockets 2.2 could not be started: " +
               SystemErrorText(static_cast<std::uint32_t>(result)));
  }
}

// Closes the socket on every early return.
class SocketOwner {
 public:
  explicit SocketOwner(SOCKET socket) : socket_(socket) {}
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  ~SocketOwner() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

OsError LastSocketError() { return OsError{static_cast<std::uint32_t>(::WSAGetLastError())}; }

// An overlapped stream socket that no child can inherit.
Result<SOCKET> CreateUninheritableSocket() {
  SOCKET created = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (created != INVALID_SOCKET) return created;
  const int error = ::WSAGetLastError();
  if (error != WSAEPROTOTYPE && error != WSAEINVAL) return OsError{static_cast<std::uint32_t>(error)};

  // A system that does not know WSA_FLAG_NO_HANDLE_INHERIT.
  SocketOwner fallback(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
  if (fallback.get() == INVALID_SOCKET) return LastSocketError();
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(fallback.get()), HANDLE_FLAG_INHERIT, 0)) {
    return LastOsError();
  }
  return fallback.release();
}

}  // namespace

Result<NativeSocket> CreateLoopbackListener(std::uint16_t port, int backlog) {
  StartWindowsSocketsOnce();

  Result<SOCKET> created = CreateUninheritableSocket();
  if (!created) return created.error();
  SocketOwner listener(created.value());

  // No socket option before the bind: neither SO_REUSEADDR nor
  // SO_EXCLUSIVEADDRUSE, so a port another socket holds fails with 10048.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastSocketError();
  }
  if (::listen(listener.get(), backlog) != 0) return LastSocketError();
  u_long non_blocking = 1;
  if (::ioctlsocket(listener.get(), FIONBIO, &non_blocking) != 0) return LastSocketError();
  return NativeSocket{static_cast<std::intptr_t>(listener.release())};
}

}  // namespace helper::platform
