// The route table of the control API, its rejections, and the preference rule
// that picks the one response sent when no route takes a request. Nothing in
// here sees a socket or a protocol.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/start_params.h"

namespace helper::hub {

inline constexpr std::size_t kMaxStartBodyBytes = 1 << 20;  // far above any real StartParams

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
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

// The start route's body, once read.
struct BodyRead {
  std::string bytes;
};
struct BodyReadFailure {
  std::string description;  // the HTTP server's words
};
struct BodyTooLarge {};
using RequestBody = std::variant<BodyRead, BodyReadFailure, BodyTooLarge>;

// The start route has accepted method, path and media type and needs the body:
// read it (sending "100 Continue" first where asked) and route again with it.
struct NeedBody {};

// Plain synchronous handlers; each returns the response text.
struct RouteHandlers {
  std::function<std::string()> ping;
  std::function<std::string(const StartParams&)> start;
  std::function<std::string()> stop;
  std::function<std::string()> logs;
};

// The path of a request target, without the query.
std::string_view RequestPath(std::string_view target);

// Tries the routes in order. With `body` null, a request that the start route
// would read stops at NeedBody; routing is pure until a handler is called, so
// routing again with the body gives the same decisions up to the start route.
std::variant<Response, NeedBody> RouteRequest(const RequestHead& head, const RequestBody* body,
                                              const RouteHandlers& handlers);

}  // namespace helper::hub
