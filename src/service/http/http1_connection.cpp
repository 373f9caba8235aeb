#include "http1_connection.h"

#include "http1_parser.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/routes.h"
#include "exact_size_allocator.h"
#include "http/connection_registry.h"
#include "http/request_pipeline.h"
#include "platform/socket_peer.h"
#include "write_progress.h"

namespace helper::http {
namespace {

using api::Response;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using http1::RequestParser;
using http1::StatusForHeadError;

// Octets a connection waiting for its next request has room for: a short
// request (a GET with a Host field) arrives whole in them.
constexpr std::size_t kFirstOctets = 64;

// Room asked for by each read of a request: at least the smaller, at most
// the larger, as Beast's own reads do.
constexpr std::size_t kMinReadRoom = 512;
constexpr std::size_t kMaxReadRoom = 65536;

// What a read of the request waits for before the connection goes on.
enum class ReadUntil {
  kHead,      // the head, for routing
  kBody,      // the start route's body, collected
  kSkipBody,  // the end of a body no route reads, dropped
};

// Over the memory ceiling, how long a large request waits before it looks
// again whether room has freed up (the connections chosen to end go first).
constexpr std::chrono::milliseconds kRoomRetryPause{2};

// How a connection closes: at once when nothing is on its way to the
// client (or the registry ended it), else after a drain (DoClose).
enum class Closing { kAtOnce, kAfterDrain };

using RoomTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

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
  SharedCharge shared_charge;  // the shared text counted once against the ceiling
  std::unique_ptr<RoomTimer> room_wait;  // only once a read waited for room
  std::unique_ptr<std::array<char, 4096>> drain;  // only once the connection closes
};

// Counted in the object itself: a shared_ptr's control block and weak
// reference would add 32 bytes to every idle connection. One operation is
// outstanding at a time; each Do step starts one and its On step takes its
// completion.
class Http1Connection : public boost::intrusive_ref_counter<Http1Connection, boost::thread_safe_counter> {
 public:
  Http1Connection(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context,
                  ConnectionRegistration registration)
      : socket_(std::move(socket)), context_(context), registration_(std::move(registration)) {
    registration_.SetOwnBytes(sizeof(Http1Connection));
    if (buffer.size() != 0) BeginExchange(std::move(buffer));
    Account();
  }

  void Run(bool input_ended) {
    if (input_ended) return ParseEndedInput();
    DoReadNext();
  }

 private:
  boost::intrusive_ptr<Http1Connection> Self() { return boost::intrusive_ptr<Http1Connection>(this); }

  void BeginExchange(beast::flat_buffer buffer) {
    exchange_ = std::make_unique<Exchange>();
    exchange_->buffer = std::move(buffer);
    exchange_->buffer.max_size(http1::kMaxUnparsedBytes);
  }

  // The next request: its first octets when none are here yet, else the
  // head that began in the octets read with the last one.
  void DoReadNext() {
    if (exchange_ && exchange_->buffer.size() != 0) {
      BeginExchange(std::move(exchange_->buffer));
      return DoRead(ReadUntil::kHead);
    }
    DoReadIdle();
  }

  // An idle connection holds only its socket, a few octets of room and a
  // read of its own size until a request comes. A read rather than a wait,
  // because asio re-arms the descriptor (a system call) for every wait, and
  // not for a read.
  void DoReadIdle() {
    exchange_.reset();
    Account();
    socket_.async_read_some(asio::buffer(first_octets_),
                            asio::bind_allocator(ExactSizeAllocator<void>(),
                                                 [self = Self()](error_code ec, std::size_t n) {
                                                   self->OnReadIdle(ec, n);
                                                 }));
  }

  // A head that came whole in the first read is served at once; the rest
  // of one that did not is read on.
  void OnReadIdle(error_code ec, std::size_t n) {
    // Nothing is on its way to the client: no need to drain.
    if (ec || registration_.ending()) return DoClose(Closing::kAtOnce);
    NoteRequestOctets();
    BeginExchange({});
    auto& exchange = *exchange_;
    exchange.buffer.commit(asio::buffer_copy(exchange.buffer.prepare(n), asio::buffer(first_octets_.data(), n)));
    exchange.buffer.consume(exchange.parser.put(exchange.buffer.data(), ec));
    if (ec == beast::http::error::need_more || (!ec && !exchange.parser.is_header_done())) {
      return DoRead(ReadUntil::kHead);
    }
    OnHead(ec);
  }

  // Parses what the buffer holds and reads on until `until` is reached,
  // one read at a time, so that what the buffer holds is charged after
  // every read (a head sent slowly grows with each). Ends as Beast's reads
  // do: end_of_stream before any octet of the message, partial_message
  // within one.
  void DoRead(ReadUntil until) {
    auto& exchange = *exchange_;
    auto& parser = exchange.parser;
    if (until != ReadUntil::kHead) parser.eager(true);
    while (exchange.buffer.size() != 0 && !Reached(until)) {
      error_code ec;
      const std::size_t used = parser.put(exchange.buffer.data(), ec);
      exchange.buffer.consume(used);
      if (ec == beast::http::error::need_more) break;
      if (ec) return OnRead(until, ec);
      if (used == 0) break;
    }
    if (Reached(until)) return OnRead(until, {});
    if (registration_.ending()) return DoClose(Closing::kAtOnce);
    // Over the ceiling until the connections chosen to end are gone: they
    // go first, and no more of a large request is read meanwhile (a small
    // one is read on: a well-behaved client is served throughout).
    if (exchange.buffer.capacity() >= kSmallExchangeBytes && context_.connections.over_ceiling()) {
      return DoWaitForRoom(until);
    }
    // As Beast's reads: room up to the buffer's bound, and past it the
    // request fails (a line that never ends is not buffered without end).
    const std::size_t limit = exchange.buffer.max_size() - exchange.buffer.size();
    if (limit == 0) return OnRead(until, beast::http::error::buffer_overflow);
    const std::size_t room = std::min(
        std::clamp(exchange.buffer.capacity() - exchange.buffer.size(), kMinReadRoom, kMaxReadRoom), limit);
    const auto space = exchange.buffer.prepare(room);
    Account();  // the room just made included
    socket_.async_read_some(space, [self = Self(), until](error_code ec, std::size_t n) {
      self->OnReadSome(until, ec, n);
    });
  }

  // Waits on a timer, as the accept loop's pause does, rather than keep an
  // I/O thread busy asking.
  void DoWaitForRoom(ReadUntil until) {
    auto& timer = exchange_->room_wait;
    if (!timer) timer = std::make_unique<RoomTimer>(socket_.get_executor());
    timer->expires_after(kRoomRetryPause);
    timer->async_wait([self = Self(), until](error_code) { self->DoRead(until); });
  }

  void OnReadSome(ReadUntil until, error_code ec, std::size_t n) {
    // Ended to make room: what the client still sends is not taken in.
    if (registration_.ending()) return DoClose(Closing::kAtOnce);
    auto& exchange = *exchange_;
    exchange.buffer.commit(n);
    if (n != 0) NoteRequestOctets();
    if (ec == asio::error::eof) {
      if (!exchange.parser.got_some()) return OnRead(until, beast::http::error::end_of_stream);
      error_code eof_error;
      exchange.parser.put_eof(eof_error);
      if (!eof_error && !Reached(until)) eof_error = beast::http::error::partial_message;
      return OnRead(until, eof_error);
    }
    if (ec) return OnRead(until, ec);
    DoRead(until);
  }

  bool Reached(ReadUntil until) const {
    return until == ReadUntil::kHead ? exchange_->parser.is_header_done() : exchange_->parser.is_done();
  }

  void OnRead(ReadUntil until, error_code ec) {
    switch (until) {
      case ReadUntil::kHead: return OnHead(ec);
      case ReadUntil::kBody: return OnBody(ec);
      case ReadUntil::kSkipBody:
        if (ec) return DoClose(Closing::kAfterDrain);
        return DoReadNext();
    }
  }

  void NoteRequestOctets() {
    registration_.NoteArrival();
    registration_.NoteProgress();
  }

  // What the connection keeps for the request and response under way:
  // the octets read and not parsed, the body collected, the response being
  // written.
  void Account() {
    if (!exchange_) return registration_.SetPendingBytes(0);
    const auto& exchange = *exchange_;
    registration_.SetPendingBytes(sizeof(Exchange) + exchange.buffer.capacity() + exchange.parser.target.capacity() +
                                  exchange.parser.body.size() + exchange.head_text.capacity() +
                                  exchange.body_text.capacity() + (exchange.drain ? sizeof(*exchange.drain) : 0) +
                                  (exchange.room_wait ? sizeof(RoomTimer) : 0));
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
    if (ec == beast::http::error::need_more) parser.put_eof(ec);
    if (!ec && !parser.is_header_done()) ec = beast::http::error::partial_message;
    OnHead(ec);
  }

  void OnHead(error_code ec) {
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) {
      return DoClose(Closing::kAfterDrain);
    }
    if (ec) {
      if (ec.category() == boost::system::system_category()) return DoClose(Closing::kAfterDrain);  // the peer is gone
      return DoWriteHeadError(StatusForHeadError(ec));
    }
    auto& parser = exchange_->parser;
    switch (JudgeRequestSource(parser.target, parser.source)) {
      case api::SourceVerdict::kLocal: break;
      case api::SourceVerdict::kAmbiguousHost: return DoWriteHeadError(400);
      // Not read: the body is skipped after the answer, or the connection
      // closes where the client waits for "100 Continue" (DoWrite).
      case api::SourceVerdict::kNotLocal: return DoWrite(api::NotLocalResponse(), false);
    }
    auto& head = exchange_->head;
    head = api::RequestHead{parser.method, parser.target, std::nullopt};
    if (parser.content_type) head.content_type = *parser.content_type;

    api::HeadRoute routed = api::RouteHead(head, context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return DoWrite(std::move(*response), false);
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
      return DoWriteContinue();
    }
    DoRead(ReadUntil::kBody);
  }

  void DoWriteContinue() {
    exchange_->continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](error_code ec, std::size_t) {
                        if (ec) return self->DoClose(Closing::kAfterDrain);
                        self->DoRead(ReadUntil::kBody);
                      });
  }

  void OnBody(error_code ec) {
    auto& body = exchange_->parser.body;
    if (body.too_large()) return FinishStart(api::BodyTooLarge{});
    if (ec) return FinishStart(api::BodyReadFailure{ec.message()});
    FinishStart(body.Take());
  }

  // A body that was not read to its end leaves the connection unusable.
  void FinishStart(api::RequestBody body) {
    const bool close = !std::holds_alternative<api::BodyRead>(body);
    auto routed = api::RouteStartBody(std::move(body), context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return DoWrite(std::move(*response), close);
    RunBlockingThenWrite(std::get<api::BlockingWork>(std::move(routed)), close);
  }

  // With at most one operation outstanding, the answer can come back on any
  // worker: nothing else of this connection runs meanwhile.
  // Nothing reads the socket meanwhile, so the client's leaving shows only
  // on the socket itself.
  void RunBlockingThenWrite(api::BlockingWork work, bool close) {
    registration_.SetHandlerRunning(true);
    Account();
    const platform::NativeSocket native{static_cast<std::intptr_t>(socket_.native_handle())};
    RunBlocking(
        context_.lanes, std::move(work), socket_.get_executor(),
        [self = Self(), native] { return platform::PeerHasClosed(native); },
        [self = Self(), close](Response response) {
          self->registration_.SetHandlerRunning(false);
          self->DoWrite(std::move(response), close);
        });
  }

  void DoWrite(Response response, bool close) {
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
    WriteMessage(response, parser.version, connection, send_body);
  }

  // The HTTP server's own refusals (400, 414, 431): an empty body, and the
  // connection closes.
  void DoWriteHeadError(unsigned status) {
    exchange_->keep_alive = false;
    Response response{status, "", ""};
    WriteMessage(response, 11, "close", true);
  }

  // Writes the status line, the head and the body in one gather write; the
  // body is moved in, or shared, never copied.
  void WriteMessage(Response& response, int version, std::string_view connection, bool send_body) {
    std::string& head_text = exchange_->head_text;
    head_text.clear();
    head_text.reserve(256);  // room for any head the service writes, at once
    head_text += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head_text += std::to_string(response.status);
    head_text += ' ';
    const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(response.status));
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
    if (exchange_->shared_body) {
      exchange_->shared_charge = SharedCharge(registration_.registry(), exchange_->shared_body.get(),
                                              exchange_->shared_body->capacity());
    }
    std::string_view body = exchange_->shared_body ? std::string_view(*exchange_->shared_body)
                                                   : std::string_view(exchange_->body_text);
    if (!send_body) body = {};
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(body.data(), body.size())};
    // Not a connection to evict while its answer is being read.
    registration_.SetAnswering(true);
    registration_.NoteProgress();
    Account();
    asio::async_write(socket_, buffers, NoteWriteProgress{&registration_},
                      [self = Self()](error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    registration_.SetAnswering(false);
    if (ec || !exchange_->keep_alive) return DoClose(Closing::kAfterDrain);
    if (exchange_->parser.is_done()) return DoReadNext();
    // The rest of a body that no route reads is skipped to reach the next request.
    exchange_->head_text = std::string();
    exchange_->body_text = std::string();
    DoRead(ReadUntil::kSkipBody);
  }

  // The one way a connection ends. After a drain: our side is shut and
  // whatever the client still sends is read and dropped until it closes too
  // (closing with unread data would reset the connection and could destroy
  // the response before the client has read it); then, or at once, the
  // connection leaves the registry and its socket closes.
  void DoClose(Closing how) {
    error_code ignored;
    if (how == Closing::kAfterDrain) {
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return DoDrain();
    }
    registration_.Leave();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void DoDrain() {
    // Only a closing connection needs room to drain into.
    if (!exchange_) BeginExchange({});
    auto& drain = exchange_->drain;
    if (!drain) drain = std::make_unique<std::array<char, 4096>>();
    Account();
    socket_.async_read_some(asio::buffer(*drain), [self = Self()](error_code ec, std::size_t) {
      if (ec || self->registration_.ending()) return self->DoClose(Closing::kAtOnce);
      self->DoDrain();
    });
  }

  ConnectionSocket socket_;
  const ServerContext& context_;
  std::unique_ptr<Exchange> exchange_;  // from a request's first octet to the end of its response
  std::array<char, kFirstOctets> first_octets_;  // read into while idle
  // Last, so it leaves the registry before the socket closes.
  ConnectionRegistration registration_;
};

}  // namespace

void ServeHttp1(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context,
                ConnectionRegistration registration, bool input_ended) {
  boost::intrusive_ptr<Http1Connection>(
      new Http1Connection(std::move(socket), std::move(buffer), context, std::move(registration)))
      ->Run(input_ended);
}

}  // namespace helper::http
