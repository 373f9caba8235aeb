#include "http1_connection.h"

#include "http1_parser.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <memory>
#include <optional>

#include "api/routes.h"
#include "http/request_path.h"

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

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, beast::flat_buffer buffer, const ServerContext& context)
      : socket_(std::move(socket)), buffer_(std::move(buffer)), context_(context) {}

  void Run(bool input_ended) {
    if (input_ended) return ParseEndedInput();
    ReadHead();
  }

 private:
  void ReadHead() {
    parser_.emplace();
    continue_sent_ = false;
    if (buffer_.size() == 0) {
      // Nothing of a next request is here yet: an idle connection holds no
      // read buffer and no response body while it waits for one.
      buffer_.shrink_to_fit();
      std::string().swap(body_text_);
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec) return self->Close();
        self->ReadHeadNow();
      });
      return;
    }
    ReadHeadNow();
  }

  void ReadHeadNow() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
  }

  // The client ended its side before the protocol was known. No read is
  // started on a stream that has ended (none would ever complete): the
  // octets already read are parsed as they are.
  void ParseEndedInput() {
    parser_.emplace();
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) parser_->put_eof(ec);
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    OnHead(ec);
  }

  void OnHead(error_code ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close();
    if (ec) {
      if (ec.category() == boost::system::system_category()) return Close();  // the peer is gone
      return WriteHeadError(StatusForHeadError(ec));
    }
    switch (JudgeRequestSource(parser_->target, parser_->source)) {
      case api::SourceVerdict::kLocal: break;
      case api::SourceVerdict::kAmbiguousHost: return WriteHeadError(400);
      // Not read: the body is skipped after the answer, or the connection
      // closes where the client waits for "100 Continue" (WriteResponse).
      case api::SourceVerdict::kNotLocal: return WriteResponse(api::NotLocalResponse(), false);
    }
    head_ = api::RequestHead{parser_->method, parser_->target, std::nullopt};
    if (parser_->content_type) head_.content_type = *parser_->content_type;

    api::HeadRoute routed = api::RouteHead(head_, context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return WriteResponse(std::move(*response), false);
    if (auto* work = std::get_if<api::BlockingWork>(&routed)) return RunBlockingThenWrite(std::move(*work), false);
    CollectStartBody();
  }

  // The start route reads the body: refuse one that announces too many
  // bytes without reading any of it, else ask for it where the client
  // waits to be asked, and read it.
  void CollectStartBody() {
    if (auto length = parser_->content_length(); length && BodyCollector::Exceeds(*length)) {
      return FinishStart(api::BodyTooLarge{});
    }
    parser_->collect_body = true;
    if (ShouldSendContinue(parser_->expects_continue && parser_->version >= 11, parser_->is_done())) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code write_error, std::size_t) {
                          if (write_error) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->parser_->body.too_large()) return self->FinishStart(api::BodyTooLarge{});
      if (ec) return self->FinishStart(api::BodyReadFailure{ec.message()});
      return self->FinishStart(self->parser_->body.Take());
    });
  }

  // A body that was not read to its end leaves the connection unusable.
  void FinishStart(api::RequestBody body) {
    const bool close = !std::holds_alternative<api::BodyRead>(body);
    auto routed = api::RouteStartBody(std::move(body), context_.handlers);
    if (auto* response = std::get_if<Response>(&routed)) return WriteResponse(std::move(*response), close);
    RunBlockingThenWrite(std::get<api::BlockingWork>(std::move(routed)), close);
  }

  void RunBlockingThenWrite(api::BlockingWork work, bool close) {
    RunBlocking(context_.blocking, std::move(work), socket_.get_executor(),
                [self = shared_from_this(), close](Response response) { self->WriteResponse(std::move(response), close); });
  }

  void WriteResponse(Response response, bool close) {
    keep_alive_ = !close && parser_->keep_alive();
    // A body that the client holds back until it hears "100 Continue" may
    // never come: the connection cannot be reused after such a request.
    if (!parser_->is_done() && parser_->expects_continue && !continue_sent_) keep_alive_ = false;

    std::string_view connection;
    if (!keep_alive_) {
      connection = "close";
    } else if (parser_->version < 11) {
      connection = "keep-alive";
    }
    // HEAD gets the head the body would have, without the body.
    const bool send_body = parser_->method != "HEAD";
    WriteMessage(response, parser_->version, connection, send_body,
                 [self = shared_from_this()](error_code ec) { self->OnWritten(ec); });
  }

  // Writes the status line, the head and the body in one gather write. The
  // head is formatted into storage the connection keeps, and the body is
  // moved in, so a response costs no allocation of its own once the
  // connection has served one.
  template <typename Done>
  void WriteMessage(Response& response, int version, std::string_view connection, bool send_body, Done done) {
    head_text_.clear();
    head_text_ += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head_text_ += std::to_string(response.status);
    head_text_ += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    head_text_.append(reason.data(), reason.size());
    head_text_ += "\r\n";
    const std::string content_length = std::to_string(response.body.size());
    const auto append_field = [this](std::string_view name, std::string_view value) {
      head_text_.append(name).append(": ").append(value).append("\r\n");
    };
    ForEachResponseField(response, content_length, append_field);
    if (!connection.empty()) append_field("connection", connection);
    head_text_ += "\r\n";
    body_text_ = std::move(response.body);
    if (!send_body) body_text_.clear();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text_), asio::buffer(body_text_)};
    asio::async_write(socket_, buffers, [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      done(ec);
    });
  }

  void OnWritten(error_code ec) {
    if (ec || !keep_alive_) return Close();
    if (parser_->is_done()) return ReadHead();
    // The rest of a body that no route reads is skipped to reach the next request.
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code read_error, std::size_t) {
      if (read_error) return self->Close();
      self->ReadHead();
    });
  }

  // The HTTP server's own refusals (400, 414, 431): an empty body, and the
  // connection closes.
  void WriteHeadError(unsigned status) {
    Response response{status, "", ""};
    WriteMessage(response, 11, "close", true, [self = shared_from_this()](error_code) { self->Close(); });
  }

  // Ends our side and drains whatever the client still sends until it
  // closes too: closing with unread data would reset the connection and could
  // destroy the response before the client has read it.
  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Drain();
  }

  void Drain() {
    // Only a closing connection needs room to drain into.
    if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(asio::buffer(*drain_buffer_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->Drain();
    });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  const ServerContext& context_;
  std::optional<RequestParser> parser_;
  api::RequestHead head_;
  bool continue_sent_ = false;
  bool keep_alive_ = false;
  std::string head_text_;  // the response head being written
  std::string body_text_;  // the response body being written
  std::unique_ptr<std::array<char, 4096>> drain_buffer_;
};

}  // namespace

void ServeHttp1(tcp::socket socket, beast::flat_buffer buffer, const ServerContext& context, bool input_ended) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(buffer), context)->Run(input_ended);
}

}  // namespace helper::http
