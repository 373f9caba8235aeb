// The one request pipeline that HTTP/1 and HTTP/2 connections share: what
// happens to a request between its parsed head and its response head. The
// connections only speak their protocol around it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/local_request.h"
#include "api/routes.h"
#include "http/connection_registry.h"
#include "http/fair_queue.h"
#include "http/http_date.h"
#include "http/queued_work.h"

namespace helper::http {

// The threads set aside for one lane of blocking work (api::WorkLane), and
// how much of its work is in hand: posted and not yet finished.
struct BlockingLane {
  BlockingLane(boost::asio::io_context& context, unsigned threads) : context(context), threads(threads) {}

  boost::asio::io_context& context;
  const unsigned threads;
  std::atomic<unsigned> in_hand{0};
  // The work waiting, taken in turn between accounts and their connections:
  // each item posted to the context takes the next one.
  FairQueue waiting;
};

// One turn of a lane's threads, posted with each job: takes the lane's next
// job (FairQueue). Dropped unrun (the runtime shutting down), it drops one,
// so that what the jobs hold goes while the runtime is still there.
class LaneTurn {
 public:
  explicit LaneTurn(BlockingLane& lane) : lane_(&lane) {}
  LaneTurn(LaneTurn&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
  LaneTurn& operator=(LaneTurn&&) = delete;
  ~LaneTurn() {
    if (lane_) lane_->waiting.Pop();
  }
  void operator()() {
    if (auto next = std::exchange(lane_, nullptr)->waiting.Pop()) next();
  }

 private:
  BlockingLane* lane_;
};

struct BlockingLanes {
  BlockingLane& start;
  BlockingLane& stop;

  BlockingLane& For(api::WorkLane lane) const { return lane == api::WorkLane::kStop ? stop : start; }
};

// What every connection of the server shares. Lives as long as the server.
struct ServerContext {
  api::RouteHandlers handlers;      // bound to the service's state
  BlockingLanes lanes;              // the threads set aside for blocking work
  ConnectionRegistry& connections;  // every open connection, and the memory ceiling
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

// Runs `work` on a thread of its lane, then `deliver` with its response on
// `executor` (the connection's, or its strand), so an I/O worker never waits
// on a handler that blocks. Work that had to wait because every thread of
// its lane was busy asks `client_gone` once a thread takes it: a client
// that left meanwhile gets no handler called (the request has no effect).
// Waiting work dropped before (QueuedWork::Drop) is not run either. Either way
// `deliver` is released on `executor` without being called, at the drop.
// Once the handler is called it runs to completion.
template <typename Executor, typename ClientGone, typename Deliver>
void RunBlocking(const BlockingLanes& lanes, std::shared_ptr<QueuedWork> work, Executor executor,
                 ClientGone client_gone, Deliver deliver) {
  work->SetDelivery([executor, deliver = std::move(deliver)](std::optional<api::Response> response) mutable {
    if (!response) {
      boost::asio::post(executor, [deliver = std::move(deliver)] {});
      return;
    }
    boost::asio::post(executor, [deliver = std::move(deliver), response = std::move(*response)]() mutable {
      deliver(std::move(response));
    });
  });
  BlockingLane& lane = lanes.For(work->lane());
  const bool waits = lane.in_hand.fetch_add(1, std::memory_order_relaxed) >= lane.threads;
  if (waits) work->MarkWaiting();
  const std::uint32_t account = work->account();
  const void* connection = work->connection();
  lane.waiting.Push(account, connection, [&lane, waits, work = std::move(work), client_gone = std::move(client_gone)] {
    struct Done {
      BlockingLane& lane;
      ~Done() { lane.in_hand.fetch_sub(1, std::memory_order_relaxed); }
    } done{lane};
    if (waits && client_gone()) work->Drop();
    work->Run();
  });
  boost::asio::post(lane.context, LaneTurn(lane));
}

}  // namespace helper::http
