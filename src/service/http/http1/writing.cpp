// Writing the response, and the one way a connection ends.
#include "http1/connection_steps.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "write_progress.h"

namespace helper::http::http1 {

using tcp = asio::ip::tcp;

// What the connection keeps for the request and response under way:
// the octets read and not parsed, the body collected, the response being
// written.
void Http1Connection::Account() {
  if (!exchange_) return registration_.SetPendingBytes(0);
  const auto& exchange = *exchange_;
  registration_.SetPendingBytes(sizeof(Exchange) + exchange.buffer.capacity() + exchange.parser.head_copy_bytes() +
                                exchange.parser.body.size() + (exchange.work ? exchange.work->held_bytes() : 0) +
                                exchange.head_text.capacity() +
                                exchange.body_text.capacity() + (exchange.drain ? sizeof(*exchange.drain) : 0) +
                                (exchange.room_wait ? sizeof(RoomTimer) : 0));
}

void Http1Connection::DoWrite(api::Response response, bool close) {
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
void Http1Connection::DoWriteHeadError(unsigned status) {
  exchange_->keep_alive = false;
  api::Response response{status, "", ""};
  WriteMessage(response, 11, "close", true);
}

// Writes the status line, the head and the body in one gather write; the
// body is moved in, or shared, never copied.
void Http1Connection::WriteMessage(api::Response& response, int version, std::string_view connection,
                                   bool send_body) {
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
  // Its own before it is counted, so that the charge that takes the
  // service past its ceiling weighs it as this connection's.
  const std::size_t shared_size = exchange_->shared_body && send_body ? exchange_->shared_body->size() : 0;
  registration_.SetUnsentShared(shared_size);
  if (exchange_->shared_body) {
    exchange_->shared_charge = SharedCharge(registration_.registry(), exchange_->shared_body.get(),
                                            exchange_->shared_body->capacity());
  }
  std::string_view body = exchange_->shared_body ? std::string_view(*exchange_->shared_body)
                                                 : std::string_view(exchange_->body_text);
  if (!send_body) body = {};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(body.data(), body.size())};
  // Not a connection to evict while its answer is read at a fair pace.
  registration_.SetAnswering(true);
  // A small answer handed over is a request answered: its client can have
  // read it before the write's completion runs, and out of descriptors a
  // connection with no progress is evicted first. (A client that never
  // reads gains little by it: once its socket's room is full, its next
  // request is not read.)
  if (head_text.size() + body.size() <= kSmallExchangeBytes) registration_.NoteProgress();
  Account();
  exchange_->write_progress.Begin(registration_, /*skip_first=*/true, head_text.size(), shared_size);
  asio::async_write(socket_, buffers, NoteWriteProgress{&exchange_->write_progress},
                    [self = Self()](error_code ec, std::size_t n) {
                      self->exchange_->write_progress.Note(n);
                      self->OnWrite(ec);
                    });
}

void Http1Connection::OnWrite(error_code ec) {
  registration_.SetAnswering(false);
  registration_.SetUnsentShared(0);
  if (!ec) registration_.NoteProgress();  // a request answered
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
void Http1Connection::DoClose(Closing how) {
  error_code ignored;
  if (how == Closing::kAfterDrain) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return DoDrain();
  }
  registration_.Leave();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Http1Connection::DoDrain() {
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

}  // namespace helper::http::http1

namespace helper::http {

void ServeHttp1(ConnectionSocket socket, boost::beast::flat_buffer buffer, const ServerContext& context,
                ConnectionRegistration registration, bool input_ended) {
  boost::intrusive_ptr<http1::Http1Connection>(
      new http1::Http1Connection(std::move(socket), std::move(buffer), context, std::move(registration)))
      ->Run(input_ended);
}

}  // namespace helper::http
