#include "http1_connection.h"

#include "http1_parser.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "api/routes.h"
#include "exact_size_allocator.h"
#include "http/request_path.h"
#include "platform/socket_peer.h"

namespace helper::http {
namespace {

using api::Response;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using http1::RequestParser;
using http1::StatusForHeadError;

// Octets a connection waiting for its next request has room for: a short
// request (a GET with a Host field) arrives whole in them.
constexpr std::size_t kFirstOctets = 64;

// What one request and its response need, from the first octet of the
// request to the end of the response. An idle connection holds none of it.
struct Exchange {
  beast::flat_buffer buffer;  // octets read and not yet parsed
  RequestParser parser;
  api::RequestHead head;
  bool continue_sent = false;
  bool keep_alive = false;
  std::string head_text;  // the response head being written
  std::string body_text;  // the response body being written
  std::shared_ptr<const std::string> shared_body;  // or the shared text it is written from
  std::unique_ptr<std::array<char, 4096>> drain;  // only once the connection closes
};

// Counted in the object itself: a shared_ptr's control block and weak
// reference would add 32 bytes to every idle connection.
class Http1Connection : public boost::intrusive_ref_counter<Http1Connection, boost::thread_safe_counter> {
 public:
  Http1Connection(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context)
      : socket_(std::move(socket)), context_(context) {
    if (buffer.size() != 0) BeginExchange(std::move(buffer));
  }

  void Run(bool input_ended) {
    if (input_ended) return ParseEndedInput();
    ReadHead();
  }

 private:
  boost::intrusive_ptr<Http1Connection> Self() { return boost::intrusive_ptr<Http1Connection>(this); }

  void BeginExchange(beast::flat_buffer buffer) {
    exchange_ = std::make_unique<Exchange>();
    exchange_->buffer = std::move(buffer);
    exchange_->buffer.max_size(http1::kMaxUnparsedBytes);
  }

  void ReadHead() {
    if (!exchange_ || exchange_->buffer.size() == 0) {
      // Nothing of a next request is here yet: an idle connection holds
      // only its socket, a few octets of room and a read of its own size
      // until one comes. A read rather than a wait, because asio re-arms
      // the descriptor (a system call) for every wait, and not for a read.
      exchange_.reset();
      socket_.async_read_some(
          asio::buffer(first_octets_),
          asio::bind_allocator(ExactSizeAllocator<void>(), [self = Self()](error_code ec, std::size_t n) {
            // Nothing is on its way to the client: no need to drain.
            if (ec) return self->CloseAtOnce();
            self->BeginExchange({});
            auto& buffer = self->exchange_->buffer;
            buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(self->first_octets_.data(), n)));
            self->ParseFirstOctets();
          }));
      return;
    }
    // The next request began in the octets read with this one.
    BeginExchange(std::move(exchange_->buffer));
    ReadHeadNow();
  }

  // A head that came whole in the first read is served at once; the rest
  // of one that did not is read on.
  void ParseFirstOctets() {
    auto& exchange = *exchange_;
    error_code ec;
    exchange.buffer.consume(exchange.parser.put(exchange.buffer.data(), ec));
    if (ec == http::error::need_more || (!ec && !exchange.parser.is_header_done())) return ReadHeadNow();
    OnHead(ec);
  }

  void ReadHeadNow() {
    http::async_read_header(socket_, exchange_->buffer, exchange_->parser,
                            [self = Self()](error_code ec, std::size_t) { self->OnHead(ec); });
  }

  // The client ended its side before the protocol was known. No read is
  // started on a stream that has ended (none would ever complete): the
  // octets already read are parsed as they are.
  void ParseEndedInput() {
    if (!exchange_) BeginExchange({});
    auto& parser = exchange_->parser;
    auto& buffer = exchange_->buffer;
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) parser.put_eof(ec);
    if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
    OnHead(ec);
  }

  void OnHead(error_code ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close();
    if (ec) {
      if (ec.category() == boost::system::system_category()) return Close();  // the peer is gone
      return WriteHeadError(StatusForHeadError(ec));
    }
    auto& parser = exchange_->parser;
    switch (JudgeRequestSource(parser.target, parser.source)) {
      case api::SourceVerdict::kLocal: break;
      case api::SourceVerdict::kAmbiguousHost: return WriteHeadError(400);
      // Not read: the body is skipped after the answer, or the connection
      // closes where the client waits for "100 Continue" (WriteResponse).
      case api::SourceVerdict::kNotLocal: return WriteResponse(api::NotLocalResponse(), false);
    }
    auto& head = exchange_->head;
    head = api::RequestHead{parser.method, parser.target, std::nullopt};
    if (parser.content_type) head.content_type = *parser.content_type;

    api::HeadRoute routed = api::RouteHead(head, context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return WriteResponse(std::move(*response), false);
    if (auto* work = std::get_if<api::BlockingWork>(&routed)) return RunBlockingThenWrite(std::move(*work), false);
    CollectStartBody();
  }

  // The start route reads the body: refuse one that announces too many
  // bytes without reading any of it, else ask for it where the client
  // waits to be asked, and read it.
  void CollectStartBody() {
    auto& parser = exchange_->parser;
    if (auto length = parser.content_length(); length && BodyCollector::Exceeds(*length)) {
      return FinishStart(api::BodyTooLarge{});
    }
    parser.collect_body = true;
    if (ShouldSendContinue(parser.expects_continue && parser.version >= 11, parser.is_done())) {
      exchange_->continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = Self()](error_code write_error, std::size_t) {
                          if (write_error) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, exchange_->buffer, exchange_->parser,
                     [self = Self()](error_code ec, std::size_t) {
                       auto& body = self->exchange_->parser.body;
                       if (body.too_large()) return self->FinishStart(api::BodyTooLarge{});
                       if (ec) return self->FinishStart(api::BodyReadFailure{ec.message()});
                       return self->FinishStart(body.Take());
                     });
  }

  // A body that was not read to its end leaves the connection unusable.
  void FinishStart(api::RequestBody body) {
    const bool close = !std::holds_alternative<api::BodyRead>(body);
    auto routed = api::RouteStartBody(std::move(body), context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return WriteResponse(std::move(*response), close);
    RunBlockingThenWrite(std::get<api::BlockingWork>(std::move(routed)), close);
  }

  // With at most one operation outstanding, the answer can come back on any
  // worker: nothing else of this connection runs meanwhile.
  // Nothing reads the socket meanwhile, so the client's leaving shows only
  // on the socket itself.
  void RunBlockingThenWrite(api::BlockingWork work, bool close) {
    const platform::NativeSocket native{static_cast<std::intptr_t>(socket_.native_handle())};
    RunBlocking(
        context_.lanes, std::move(work), socket_.get_executor(),
        [self = Self(), native] { return platform::PeerHasClosed(native); },
        [self = Self(), close](Response response) { self->WriteResponse(std::move(response), close); });
  }

  void WriteResponse(Response response, bool close) {
    auto& parser = exchange_->parser;
    bool keep_alive = !close && parser.keep_alive();
    // A body that the client holds back until it hears "100 Continue" may
    // never come: the connection cannot be reused after such a request.
    if (!parser.is_done() && parser.expects_continue && !exchange_->continue_sent) keep_alive = false;
    exchange_->keep_alive = keep_alive;

    std::string_view connection;
    if (!keep_alive) {
      connection = "close";
    } else if (parser.version < 11) {
      connection = "keep-alive";
    }
    // HEAD gets the head the body would have, without the body.
    const bool send_body = parser.method != "HEAD";
    WriteMessage(response, parser.version, connection, send_body,
                 [self = Self()](error_code ec) { self->OnWritten(ec); });
  }

  // Writes the status line, the head and the body in one gather write; the
  // body is moved in, or shared, never copied.
  template <typename Done>
  void WriteMessage(Response& response, int version, std::string_view connection, bool send_body, Done done) {
    std::string& head_text = exchange_->head_text;
    head_text.clear();
    head_text.reserve(256);  // room for any head the service writes, at once
    head_text += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head_text += std::to_string(response.status);
    head_text += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    head_text.append(reason.data(), reason.size());
    head_text += "\r\n";
    const std::string content_length = std::to_string(response.Body().size());
    const auto append_field = [&head_text](std::string_view name, std::string_view value) {
      head_text.append(name).append(": ").append(value).append("\r\n");
    };
    ForEachResponseField(response, content_length, append_field);
    if (!connection.empty()) append_field("connection", connection);
    head_text += "\r\n";
    exchange_->body_text = std::move(response.body);
    exchange_->shared_body = std::move(response.shared_body);
    std::string_view body = exchange_->shared_body ? std::string_view(*exchange_->shared_body)
                                                   : std::string_view(exchange_->body_text);
    if (!send_body) body = {};
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, buffers, [self = Self(), done = std::move(done)](error_code ec, std::size_t) {
      done(ec);
    });
  }

  void OnWritten(error_code ec) {
    if (ec || !exchange_->keep_alive) return Close();
    if (exchange_->parser.is_done()) return ReadHead();
    // The rest of a body that no route reads is skipped to reach the next request.
    http::async_read(socket_, exchange_->buffer, exchange_->parser,
                     [self = Self()](error_code read_error, std::size_t) {
                       if (read_error) return self->Close();
                       self->ReadHead();
                     });
  }

  // The HTTP server's own refusals (400, 414, 431): an empty body, and the
  // connection closes.
  void WriteHeadError(unsigned status) {
    Response response{status, "", ""};
    WriteMessage(response, 11, "close", true, [self = Self()](error_code) { self->Close(); });
  }

  // Ends our side and drains whatever the client still sends until it
  // closes too: closing with unread data would reset the connection and could
  // destroy the response before the client has read it.
  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
  }

  void CloseAtOnce() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void Drain() {
    // Only a closing connection needs room to drain into.
    if (!exchange_) BeginExchange({});
    auto& drain = exchange_->drain;
    if (!drain) drain = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(asio::buffer(*drain), [self = Self()](error_code ec, std::size_t) {
      if (ec) {
        error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->Drain();
    });
  }

  ConnectionSocket socket_;
  const ServerContext& context_;
  std::unique_ptr<Exchange> exchange_;  // from a request's first octet to the end of its response
  std::array<char, kFirstOctets> first_octets_;  // read into while idle
};

}  // namespace

void ServeHttp1(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context, bool input_ended) {
  boost::intrusive_ptr<Http1Connection>(new Http1Connection(std::move(socket), std::move(buffer), context))->Run(input_ended);
}

}  // namespace helper::http
