// The route table of the control API, its rejections, and the preference rule
// that picks the one response sent when no route takes a request. Nothing in
// here sees a socket or a protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/start_params.h"

namespace helper::api {

inline constexpr std::size_t kMaxStartBodyBytes = 1 << 20;  // far above any real StartParams

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

struct Response {
  unsigned status = 200;
  // Empty: no content-type header. Always one of the constants above (or
  // another literal): it names static storage, so a response is built and
  // moved without copying its media type.
  std::string_view content_type;
  std::string body;
  // When set, the body is this immutable text instead: the logs snapshot,
  // which every response made while the log is unchanged shares and sends
  // from without a copy of its own.
  std::shared_ptr<const std::string> shared_body = nullptr;

  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// Why a route did not take a request.
struct RouteRejection {
  enum class Kind {
    kPathMismatch,       // 404, empty body
    kMethodMismatch,     // 405 "HTTP method not allowed"
    kMediaTypeMismatch,  // 415 "The request's content-type is not supported"
    kBodyReadFailed,     // 400 "Request body read error: " + detail
    kBodyTooLarge,       // 413, the body exceeds kMaxStartBodyBytes
    kBodyDecodeFailed,   // 400 "Request body deserialize error: " + detail
    kCombined,           // first (from a later route), second (accumulated)
  };

  Kind kind = Kind::kPathMismatch;
  std::string detail;
  std::shared_ptr<const RouteRejection> first;
  std::shared_ptr<const RouteRejection> second;

  static RouteRejection Of(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}, {}}; }
};

// Combines a route's rejection with the one accumulated from earlier routes.
RouteRejection CombineRejections(RouteRejection newer, RouteRejection accumulated);
// The single rejection whose response is sent (the preference rule).
const RouteRejection& ResolveRejection(const RouteRejection& rejection);
unsigned RejectionStatus(const RouteRejection& rejection);
Response RejectionResponse(const RouteRejection& rejection);

// What a request looks like to the route table.
struct RequestHead {
  std::string_view method;  // exactly as sent
  std::string_view target;  // request target; the path is taken from it, the query ignored
  std::optional<std::string_view> content_type;
};

// The start route's body, once collected.
struct BodyRead {
  std::string bytes;
};
struct BodyReadFailure {
  std::string description;  // the HTTP server's words
};
struct BodyTooLarge {};
using RequestBody = std::variant<BodyRead, BodyReadFailure, BodyTooLarge>;

// Plain handlers; each returns the response text. ping and logs never wait
// on anything that blocks; start and stop may (hashing, the slot, a launch).
struct RouteHandlers {
  std::function<std::string()> ping;
  // `account`: the key of the client's local account, which the transport
  // knows (0 where it knows none); what a start may leave stuck in the
  // system is charged to it.
  std::function<std::string(const StartParams&, std::uint64_t account)> start;
  std::function<std::string()> stop;
  std::function<std::shared_ptr<const std::string>()> logs;
};

// Which threads set aside for blocking work run a handler. A start hashes a
// whole file and may take long; a stop only ends the child. Each has threads
// of its own, so a stop never waits behind hashing.
enum class WorkLane { kStart, kStop };

// A handler that may block, bound to its request: the transport runs it on
// a thread of its lane and sends the response it gives.
struct BlockingWork {
  std::function<Response()> run;
  WorkLane lane = WorkLane::kStart;
  // What `run` keeps until it is freed (a start's decoded parameters): the
  // transport charges it to the client that sent the request.
  std::size_t held_bytes = 0;
};

// The start route has accepted method, path and media type and reads the
// body: collect it (sending "100 Continue" first where asked), then
// RouteStartBody.
struct TakeStartBody {};

// Where routing a head ends: a response to send now (a rejection, or the
// answer of a handler that never waits), blocking work, or the start route
// taking the body.
using HeadRoute = std::variant<Response, BlockingWork, TakeStartBody>;

// The path of a request target, without the query.
std::string_view RequestPath(std::string_view target);

// Tries the routes in order on the head alone; every request is routed once.
// Handlers that never wait (ping, logs) are called here.
HeadRoute RouteHead(const RequestHead& head, const RouteHandlers& handlers);

// The start route, once it has the body: the body filter's rejection, or the
// start handler bound to the decoded StartParams. The routes after start
// could only add a path or method mismatch, which every body rejection
// outranks under the preference rule, so no other route is tried again.
std::variant<Response, BlockingWork> RouteStartBody(RequestBody body, const RouteHandlers& handlers,
                                                    std::uint64_t account);

// A handler's text as its 200 response; `content_type` must name static
// storage (see Response).
Response TextResponse(std::string text, std::string_view content_type = kTextPlainUtf8);
// The same for a shared, immutable text.
Response SharedTextResponse(std::shared_ptr<const std::string> text, std::string_view content_type);

}  // namespace helper::api
