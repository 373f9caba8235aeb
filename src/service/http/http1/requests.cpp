// A request once its head is read: the source verdict, routing, the start body, blocking work.
#include "http1/connection_steps.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/socket_peer.h"

namespace helper::http::http1 {

void Http1Connection::OnHead(error_code ec) {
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
  if (auto* response = std::get_if<api::Response>(&routed)) return DoWrite(std::move(*response), false);
  if (auto* work = std::get_if<api::BlockingWork>(&routed)) return RunBlockingThenWrite(std::move(*work), false);
  CollectStartBody();
}

// The start route reads the body: refuse one that announces too many
// bytes without reading any of it, else ask for it where the client
// waits to be asked, and read it.
void Http1Connection::CollectStartBody() {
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

void Http1Connection::DoWriteContinue() {
  exchange_->continue_sent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = Self()](error_code ec, std::size_t) {
                      if (ec) return self->DoClose(Closing::kAfterDrain);
                      self->DoRead(ReadUntil::kBody);
                    });
}

void Http1Connection::OnBody(error_code ec) {
  auto& body = exchange_->parser.body;
  if (body.too_large()) return FinishStart(api::BodyTooLarge{});
  if (ec) return FinishStart(api::BodyReadFailure{ec.message()});
  FinishStart(body.Take());
}

// A body that was not read to its end leaves the connection unusable.
void Http1Connection::FinishStart(api::RequestBody body) {
  const bool close = !std::holds_alternative<api::BodyRead>(body);
  auto routed = api::RouteStartBody(std::move(body), context_.handlers, registration_.account());
  if (auto* response = std::get_if<api::Response>(&routed)) return DoWrite(std::move(*response), close);
  RunBlockingThenWrite(std::get<api::BlockingWork>(std::move(routed)), close);
}

// With at most one operation outstanding, the answer can come back on any
// worker: nothing else of this connection runs meanwhile.
// Nothing reads the socket meanwhile, so the client's leaving shows only
// on the socket itself.
void Http1Connection::RunBlockingThenWrite(api::BlockingWork work, bool close) {
  exchange_->work = std::make_shared<QueuedWork>(std::move(work));
  exchange_->work->CountTakenIn(registration_.TakenWorkCount(), registration_.account());
  Account();  // what the work keeps is this connection's until freed
  WatchWhileWorking();
  const platform::NativeSocket native{static_cast<std::intptr_t>(socket_.native_handle())};
  RunBlocking(
      context_.lanes, exchange_->work, socket_.get_executor(),
      // No hold on the connection: the delivery keeps it (and its socket)
      // while the work is not dropped, and a dropped one asks nothing.
      [native] { return platform::PeerHasClosed(native); },
      [self = Self(), close](api::Response response) {
        error_code ignored;
        self->socket_.cancel(ignored);  // the wait
        self->exchange_->work.reset();
        self->DoWrite(std::move(response), close);
      });
}

// Octets that are not an end (a pipelined request) end the watch: the work
// then waits for its thread as before, still charged.
void Http1Connection::WatchWhileWorking() {
  const platform::NativeSocket native{static_cast<std::intptr_t>(socket_.native_handle())};
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = Self(), work = exchange_->work, native](error_code ec) {
                       // Dropped, the work releases its delivery, and so this
                       // connection once this wait lets go of it.
                       if (!ec && platform::PeerHasClosed(native)) work->Drop();
                     });
}

}  // namespace helper::http::http1
