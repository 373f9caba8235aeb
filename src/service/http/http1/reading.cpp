// Reading a request: its head, then its body or the rest of a body no route reads.
#include "http1/connection_steps.h"

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/beast/http/error.hpp>

#include "exact_size_allocator.h"

namespace helper::http::http1 {

// The next request: its first octets when none are here yet, else the
// head that began in the octets read with the last one.
void Http1Connection::DoReadNext() {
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
void Http1Connection::DoReadIdle() {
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
void Http1Connection::OnReadIdle(error_code ec, std::size_t n) {
  // Nothing is on its way to the client: no need to drain.
  if (ec || registration_.ending()) return DoClose(Closing::kAtOnce);
  NoteRequestOctets(n);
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
void Http1Connection::DoRead(ReadUntil until) {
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
void Http1Connection::DoWaitForRoom(ReadUntil until) {
  auto& timer = exchange_->room_wait;
  if (!timer) timer = std::make_unique<RoomTimer>(socket_.get_executor());
  timer->expires_after(kRoomRetryPause);
  timer->async_wait([self = Self(), until](error_code) { self->DoRead(until); });
}

void Http1Connection::OnReadSome(ReadUntil until, error_code ec, std::size_t n) {
  // Ended to make room: what the client still sends is not taken in.
  if (registration_.ending()) return DoClose(Closing::kAtOnce);
  auto& exchange = *exchange_;
  exchange.buffer.commit(n);
  NoteRequestOctets(n);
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

bool Http1Connection::Reached(ReadUntil until) const {
  return until == ReadUntil::kHead ? exchange_->parser.is_header_done() : exchange_->parser.is_done();
}

void Http1Connection::OnRead(ReadUntil until, error_code ec) {
  switch (until) {
    case ReadUntil::kHead: return OnHead(ec);
    case ReadUntil::kBody: return OnBody(ec);
    case ReadUntil::kSkipBody:
      if (ec) return DoClose(Closing::kAfterDrain);
      return DoReadNext();
  }
}

void Http1Connection::NoteRequestOctets(std::size_t n) { registration_.NoteReceived(n); }

// The client ended its side before the protocol was known. No read is
// started on a stream that has ended (none would ever complete): the
// octets already read are parsed as they are.
void Http1Connection::ParseEndedInput() {
  if (!exchange_) BeginExchange({});
  auto& parser = exchange_->parser;
  auto& buffer = exchange_->buffer;
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == beast::http::error::need_more) parser.put_eof(ec);
  if (!ec && !parser.is_header_done()) ec = beast::http::error::partial_message;
  OnHead(ec);
}

}  // namespace helper::http::http1
