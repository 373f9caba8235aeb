// The one request path that HTTP/1 and HTTP/2 connections share: what
// happens to a request between its parsed head and its response head. The
// connections only speak their protocol around it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/local_request.h"
#include "api/routes.h"
#include "http/http_date.h"

namespace helper::http {

// What every connection of the server shares. Lives as long as the server.
struct ServerContext {
  api::RouteHandlers handlers;        // bound to the service's state
  boost::asio::io_context& blocking;  // the threads set aside for blocking work
};

// The bound on a request head, on both protocols: an HTTP/1 head (request
// line and fields), or an HTTP/2 header list counted as HTTP/2 counts one
// (each field's name and value plus 32 octets). Past it: 431, empty body.
inline constexpr std::uint32_t kMaxRequestHeadBytes = 417792;

// The first step for every request whose head has parsed, before any route:
// whether a local program sent it, judged against the port this server
// listens on. kNotLocal is answered with api::NotLocalResponse() and
// kAmbiguousHost with the HTTP server's own 400; neither reads the body nor
// sends "100 Continue", and no route or handler runs.
api::SourceVerdict JudgeRequestSource(std::string_view target, const api::RequestSource& source);

// Collects the start route's body up to kMaxStartBodyBytes.
class BodyCollector {
 public:
  // A length announced beyond the bound is refused before any octet is read.
  static bool Exceeds(std::uint64_t announced_length) { return announced_length > api::kMaxStartBodyBytes; }

  // Keeps `bytes`; false once the body has passed the bound. What was kept
  // is freed then, and the rest of the body is to be dropped.
  bool Append(std::string_view bytes);
  bool too_large() const { return too_large_; }
  std::size_t size() const { return bytes_.size(); }

  // The body for RouteStartBody: BodyTooLarge, or BodyRead with the bytes.
  api::RequestBody Take();

 private:
  std::string bytes_;
  bool too_large_ = false;
};

// "100 Continue" is sent when the start route takes a body that the client
// holds back until it hears one (an HTTP/1.1 or HTTP/2 request with
// "Expect: 100-continue"), unless the body is already complete. Any other
// request gets none: its body is never read.
bool ShouldSendContinue(bool client_expects_continue, bool body_complete);

// The fields of every response head, written the same way by both
// protocols: content-type (where the response has one), content-length and
// date, names in lowercase.
template <typename FieldSink>
void ForEachResponseField(const api::Response& response, const std::string& content_length, FieldSink&& sink) {
  if (!response.content_type.empty()) sink(std::string_view("content-type"), response.content_type);
  sink(std::string_view("content-length"), std::string_view(content_length));
  sink(std::string_view("date"), CurrentHttpDate());
}

// Runs `work` on the blocking threads, then `deliver` with its response on
// `executor` (the connection's, or its strand), so an I/O worker never waits on a
// handler that blocks.
template <typename Executor, typename Deliver>
void RunBlocking(boost::asio::io_context& blocking, api::BlockingWork work, Executor executor, Deliver deliver) {
  boost::asio::post(blocking, [work = std::move(work), executor, deliver = std::move(deliver)]() mutable {
    api::Response response = work.run();
    boost::asio::post(executor, [deliver = std::move(deliver), response = std::move(response)]() mutable {
      deliver(std::move(response));
    });
  });
}

}  // namespace helper::http
