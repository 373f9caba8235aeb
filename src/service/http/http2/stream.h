// One HTTP/2 request stream and the one function that moves it from phase
// to phase. Internal to the HTTP/2 parts; used on the connection's strand,
// except `gone`, which the blocking thread that takes its work reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/local_request.h"
#include "api/routes.h"
#include "http/connection_registry.h"
#include "http/queued_work.h"
#include "http/request_pipeline.h"

namespace helper::http::http2 {

// What a stream is doing for its request.
enum class StreamPhase {
  kHead,        // the header list is arriving, nothing routed yet
  kCollecting,  // the start route takes the body, which is arriving
  kWorking,     // handler work runs (or waits) on the blocking threads
  kAnswering,   // a response is submitted (its body may still be sending)
  kRefused,     // reset with REFUSED_STREAM: no answer, the client may retry
  kAnswered,    // its response all sent, the client's side still open (an early answer)
};
inline constexpr std::size_t kStreamPhases = 6;

// Born on its first HEADERS frame, freed when nghttp2 closes it. Work still
// running for it on the blocking threads keeps its own reference and finds
// the stream gone when it comes back.
struct Stream {
  std::int32_t id = 0;
  StreamPhase phase = StreamPhase::kHead;
  // The head as far as routing needs it, released once it is routed.
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  api::RequestSource source;  // :authority, host, origin, sec-fetch-site
  // The header list's size as HTTP/2 counts it: the one place where a
  // stream's header bytes are known. Fields past the bound are not looked at.
  std::size_t header_bytes = 0;
  bool head_method = false;  // HEAD: the response goes without its body
  bool expects_continue = false;
  bool body_complete = false;  // the client has ended its side
  BodyCollector body;
  // Set once the stream is closed or the connection is gone.
  std::atomic<bool> gone{false};
  // Its blocking work, charged to the connection until dropped or run.
  std::shared_ptr<QueuedWork> work;
  // The response, kept until nghttp2 has sent its last byte.
  api::Response response;
  std::size_t sent = 0;
  SharedCharge shared_charge;  // a shared body, counted once against the ceiling
  // What of it its session has counted (Session::Recharge): all it holds but
  // its work, which is counted while the work runs or waits; and the unsent
  // part of a shared body.
  std::size_t charged = 0;
  std::size_t charged_shared = 0;
};

// What a stream holds for its request and response, its work apart (a
// shared body is counted once, by its SharedCharge).
inline std::size_t HeldBytes(const Stream& stream) {
  const std::size_t body = stream.response.body.size();
  return sizeof(Stream) + stream.method.capacity() + stream.path.capacity() + stream.body.size() +
         (body - std::min(stream.sent, body)) + (stream.content_type ? stream.content_type->capacity() : 0);
}

// What a stream still has to send of a shared body.
inline std::size_t UnsentShared(const Stream& stream) {
  if (!stream.response.shared_body) return 0;
  const std::size_t size = stream.response.shared_body->size();
  return size - std::min(stream.sent, size);
}

// The stream is closed or its connection gone: work still waiting for a
// thread is dropped and freed at once.
inline void Abandon(Stream& stream) {
  stream.gone.store(true, std::memory_order_relaxed);
  if (stream.work) stream.work->Drop();
}

// The one way a stream changes phase. A stream answers or is refused once;
// work on the blocking threads ends in an answer.
inline void EnterPhase(Stream& stream, StreamPhase next) {
  [[maybe_unused]] const StreamPhase from = stream.phase;
  switch (next) {
    case StreamPhase::kHead: assert(false && "a stream never goes back to its head"); break;
    case StreamPhase::kCollecting: assert(from == StreamPhase::kHead); break;
    case StreamPhase::kWorking: assert(from == StreamPhase::kHead || from == StreamPhase::kCollecting); break;
    case StreamPhase::kAnswering: assert(from != StreamPhase::kRefused && from != StreamPhase::kAnswering); break;
    case StreamPhase::kRefused: assert(from == StreamPhase::kHead || from == StreamPhase::kCollecting); break;
    case StreamPhase::kAnswered: assert(from == StreamPhase::kAnswering); break;
  }
  stream.phase = next;
}

}  // namespace helper::http::http2
