#include "http/control_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http1/connection.h"
#include "http2/connection.h"
#include "platform/error_text.h"
#include "platform/listener.h"
#include "platform/service_manager.h"
#include "platform/socket_owner.h"

namespace helper::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto AcceptErrorPause = std::chrono::seconds(1);
// Out of descriptors with a connection evicted: how soon accepting is tried
// again, while the evicted connection closes.
constexpr auto kEvictionRetryPause = std::chrono::milliseconds(2);
// The socket's send buffer, set rather than left to the system to grow (up
// to megabytes on loopback): a client's reading then shows as writes that
// complete, each a little after it reads (a fraction of a second at 64 KiB/s),
// which is how the registry tells a slow reader from one that reads nothing
// (the system doubles the figure for its own bookkeeping).
constexpr int kSendBufferBytes = 32 * 1024;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";  // 24 octets

[[noreturn]] void FailListenerSetUp(std::uint32_t code) {
  platform::WriteStandardErrorLine("error binding to " + std::string(ControlAddress) + ":" +
                                   std::to_string(ControlPort) + ": error creating server listener: " +
                                   platform::SystemErrorText(code));
  platform::EndProcess(1);
}

// Reads up to the 24 octets of the HTTP/2 preface, comparing as they arrive:
// all 24 match, HTTP/2; the first that differs (or the end of the stream),
// HTTP/1.x, with the octets read so far as the start of its first request.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(ConnectionSocket socket, const ServerContext& context, ConnectionRegistration registration)
      : socket_(std::move(socket)), context_(context), registration_(std::move(registration)) {
    registration_.SetOwnBytes(sizeof(ProtocolDetector) + kHttp2Preface.size());
  }

  void Run() { Read(); }

 private:
  void Read() {
    auto space = buffer_.prepare(kHttp2Preface.size() - buffer_.size());
    socket_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      self->registration_.NoteReceived(n);
      self->OnRead(ec);
    });
  }

  void OnRead(error_code ec) {
    const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (received != kHttp2Preface.substr(0, received.size())) {
      return ServeHttp1(std::move(socket_), std::move(buffer_), context_, std::move(registration_),
                        /*input_ended=*/false);
    }
    if (received.size() == kHttp2Preface.size()) {
      return ServeHttp2(std::move(socket_), std::move(buffer_), context_, std::move(registration_));
    }
    if (ec) {
      if (received.empty()) return;  // closed before a single octet: nothing to serve
      return ServeHttp1(std::move(socket_), std::move(buffer_), context_, std::move(registration_),
                        /*input_ended=*/true);
    }
    Read();
  }

  ConnectionSocket socket_;
  beast::flat_buffer buffer_;
  const ServerContext& context_;
  // Last, so it leaves the registry before the socket closes.
  ConnectionRegistration registration_;
};

class Acceptor {
 public:
  Acceptor(asio::io_context& own, asio::io_context& workers, tcp::acceptor acceptor, const ServerContext& context)
      : workers_(workers), acceptor_(std::move(acceptor)), pause_(own), context_(context) {}

  void Accept() {
    acceptor_.async_accept(workers_.get_executor(),
                           [this](error_code ec, ConnectionSocket socket) { OnAccept(ec, std::move(socket)); });
  }

 private:
  void OnAccept(error_code ec, ConnectionSocket socket) {
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused || ec == asio::error::would_block ||
          ec == asio::error::try_again) {
        return Accept();
      }
      // Out of descriptors. Accepting is tried before a connection is
      // known to wait, so that alone evicts nobody: once one waits, the
      // connection idle longest makes room for it.
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
        acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code) { MakeRoom(); });
        return;
      }
      // Anything else (every connection busy, out of memory...) is left to
      // clear up for a moment instead of spinning on it.
      pause_.expires_after(AcceptErrorPause);
      pause_.async_wait([this](error_code) { Accept(); });
      return;
    }
    context_.connections.NoteAccepted();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    error_code address_error;
    socket.local_endpoint(address_error);
    if (address_error) {
      socket.close(ignored);
      acceptor_.close(ignored);
      return;  // the accept loop ends, and with it the server
    }
    // Asked now, while the client's socket is sure to be there (a client
    // that closed at once has no account, and goes first).
    const auto native = static_cast<std::intptr_t>(socket.native_handle());
    auto registration = context_.connections.Register(native, platform::PeerAccount({native}));
    auto executor = socket.get_executor();
    asio::post(executor, [socket = std::move(socket), &context = context_,
                          registration = std::move(registration)]() mutable {
      std::make_shared<ProtocolDetector>(std::move(socket), context, std::move(registration))->Run();
    });
    Accept();
  }

  // A connection waits and no descriptor is free: accepting goes on once
  // the evicted connection has closed. Only when every connection is busy
  // (a handler runs, or an answer is being read) is there nothing to do
  // but wait a while.
  void MakeRoom() {
    const bool evicting = context_.connections.EvictIdlest() != ConnectionRegistry::Eviction::kNone;
    pause_.expires_after(evicting ? std::chrono::duration_cast<std::chrono::milliseconds>(kEvictionRetryPause)
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(AcceptErrorPause));
    pause_.async_wait([this](error_code) { Accept(); });
  }

  asio::io_context& workers_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  const ServerContext& context_;
};

}  // namespace

void RunControlServer(asio::io_context& io, const ServerContext& context) {
  auto native = platform::CreateLoopbackListener(ControlPort, ListenBacklog);
  if (!native) FailListenerSetUp(native.error().code);

  // The listener lives on this thread's own context; accepted connections
  // are bound to the workers' context.
  asio::io_context own(1);
  tcp::acceptor acceptor(own);
  error_code ec;
  acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(native.value().value), ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) FailListenerSetUp(static_cast<std::uint32_t>(ec.value()));

  Acceptor server(own, io, std::move(acceptor), context);
  platform::PrepareAccountLookups();
  server.Accept();
  own.run();
}

}  // namespace helper::http
