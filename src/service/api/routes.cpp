/*
 * Routes a request in two steps: first on its head alone, then, for a start, on the collected
 * body. The head is tried against a fixed table; the first entry that fits answers at once, hands
 * back blocking work or asks for the body. Entries that do not fit leave rejections, which are
 * folded into a tree and resolved to the one response sent. Work handed back refers to the
 * caller's handlers, so these must outlive it.
 */
#include "api/routes.h"

#include "api/media_type.h"

namespace helper::api {
namespace {

using Kind = RouteRejection::Kind;

// Gives the status of a single rejection. A combined one would come out as 400 whatever it holds,
// so callers resolve it first.
unsigned KindStatus(Kind kind) {
  switch (kind) {
    case Kind::kPathMismatch: return 404;
    case Kind::kMethodMismatch: return 405;
    case Kind::kMediaTypeMismatch: return 415;
    case Kind::kBodyTooLarge: return 413;
    case Kind::kBodyReadFailed:
    case Kind::kBodyDecodeFailed:
    case Kind::kCombined: break;
  }
  return 400;
}

enum class Route { kPing, kStart, kStop, kLogs };

struct RouteEntry {
  Route route;
  std::string_view method;
  std::string_view segment;
};

constexpr RouteEntry kRouteTable[] = {
    {Route::kPing, "GET", "ping"},
    {Route::kStart, "POST", "start"},
    {Route::kStop, "POST", "stop"},
    {Route::kLogs, "GET", "logs"},
};

}  // namespace

// A path mismatch is dropped whenever there is anything else to keep, so a combined node made here
// never holds one directly. When both are path mismatches, the accumulated one is returned.
RouteRejection CombineRejections(RouteRejection newer, RouteRejection accumulated) {
  if (newer.kind == Kind::kPathMismatch) return accumulated;
  if (accumulated.kind == Kind::kPathMismatch) return newer;
  RouteRejection combined = RouteRejection::Of(Kind::kCombined);
  combined.first = std::make_shared<const RouteRejection>(std::move(newer));
  combined.second = std::make_shared<const RouteRejection>(std::move(accumulated));
  return combined;
}

// Walks the tree down to one leaf. The result refers into `rejection` or a node it shares, so it
// is valid only while that tree lives.
const RouteRejection& ResolveRejection(const RouteRejection& rejection) {
  if (rejection.kind != Kind::kCombined) return rejection;
  const RouteRejection& first = ResolveRejection(*rejection.first);
  const RouteRejection& second = ResolveRejection(*rejection.second);
  const unsigned first_status = KindStatus(first.kind);
  const unsigned second_status = KindStatus(second.kind);
  // The weakest statuses give way first: 404 to anything, then 405 to anything but 404. Among the
  // rest the higher status wins, and a tie goes to the later route. For 405 against 415, 415 is
  // sent.
  if (second_status == 404) return first;
  if (first_status == 404) return second;
  if (second_status == 405) return first;
  if (first_status == 405) return second;
  if (first_status < second_status) return second;
  return first;
}

unsigned RejectionStatus(const RouteRejection& rejection) {
  return KindStatus(ResolveRejection(rejection).kind);
}

Response RejectionResponse(const RouteRejection& rejection) {
  const RouteRejection& resolved = ResolveRejection(rejection);
  const unsigned status = KindStatus(resolved.kind);
  const std::string_view type = kTextPlainUtf8;
  switch (resolved.kind) {
    case Kind::kPathMismatch: return Response{status, "", ""};
    case Kind::kMethodMismatch: return Response{status, type, "HTTP method not allowed"};
    case Kind::kMediaTypeMismatch:
      return Response{status, type, "The request's content-type is not supported"};
    case Kind::kBodyReadFailed: return Response{status, type, "Request body read error: " + resolved.detail};
    case Kind::kBodyTooLarge:
      return Response{status, type,
                      "Request body too large: the limit is " + std::to_string(kMaxStartBodyBytes) + " bytes"};
    case Kind::kBodyDecodeFailed:
      return Response{status, type, "Request body deserialize error: " + resolved.detail};
    case Kind::kCombined: break;
  }
  return Response{500, "", ""};  // unreachable: a resolved rejection is never combined
}

std::string_view RequestPath(std::string_view target) {
  // absolute-form ("http://host/path?q"): the path starts after the authority.
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::size_t path = target.find_first_of("/?", scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  return target.substr(0, target.find('?'));
}

Response TextResponse(std::string text, std::string_view content_type) {
  return Response{200, content_type, std::move(text)};
}

Response SharedTextResponse(std::shared_ptr<const std::string> text, std::string_view content_type) {
  return Response{200, content_type, {}, std::move(text)};
}

HeadRoute RouteHead(const RequestHead& head, const RouteHandlers& handlers) {
  const std::string_view path = RequestPath(head.target);
  // The leading slash is optional: "ping" and "/ping" select the same segment.
  const std::size_t start = !path.empty() && path.front() == '/' ? 1 : 0;
  RouteRejection accumulated = RouteRejection::Of(Kind::kPathMismatch);

  for (const RouteEntry& entry : kRouteTable) {
    RouteRejection rejection = RouteRejection::Of(Kind::kPathMismatch);
    // The method is compared before the path, so a path that no entry knows still collects method
    // mismatches: GET /nope passes the two POST entries and ends as 405. Only the first path
    // segment counts, so "/ping/extra" is routed as ping.
    if (head.method != entry.method) {
      rejection = RouteRejection::Of(Kind::kMethodMismatch);
    } else if (path.substr(start, path.find('/', start) - start) != entry.segment) {
      rejection = RouteRejection::Of(Kind::kPathMismatch);
    } else {
      switch (entry.route) {
        case Route::kPing: return TextResponse(handlers.ping());
        case Route::kLogs: return SharedTextResponse(handlers.logs(), kTextPlain);
        case Route::kStop:
          // Holds `handlers` by reference and runs later on another thread, so the table must stay
          // alive until the work is done.
          return BlockingWork{[&handlers] { return TextResponse(handlers.stop()); }, WorkLane::kStop};
        case Route::kStart:
          // The media type is checked before any octet of the body is read.
          if (!head.content_type || IsJsonContentType(*head.content_type)) return TakeStartBody{};
          // Falls through to the remaining entries. For POST /start with a wrong media type, ping
          // and logs add 405 and stop adds a path mismatch, and the 415 outranks them all.
          rejection = RouteRejection::Of(Kind::kMediaTypeMismatch);
          break;
      }
    }
    accumulated = CombineRejections(std::move(rejection), std::move(accumulated));
  }
  return RejectionResponse(accumulated);
}

std::variant<Response, BlockingWork> RouteStartBody(RequestBody body, const RouteHandlers& handlers,
                                                    std::uint64_t account) {
  if (const auto* failure = std::get_if<BodyReadFailure>(&body)) {
    return RejectionResponse(RouteRejection::Of(Kind::kBodyReadFailed, failure->description));
  }
  if (std::holds_alternative<BodyTooLarge>(body)) return RejectionResponse(RouteRejection::Of(Kind::kBodyTooLarge));
  // The two failure cases have returned, so the variant holds BodyRead here and std::get cannot
  // throw.
  auto decoded = DecodeStartParams(std::get<BodyRead>(body).bytes);
  if (!decoded) return RejectionResponse(RouteRejection::Of(Kind::kBodyDecodeFailed, std::move(decoded.error().text)));
  StartParams params = std::move(decoded).value();
  // Measured before the move below, which would leave the strings without their buffers. Capacity
  // is counted instead of size because it is what the strings keep allocated.
  const std::size_t held_bytes = sizeof(StartParams) + params.path.capacity() + params.arg.capacity();
  // The parameters move into the closure, so the work no longer depends on the request body; only
  // `handlers` is still referred to.
  return BlockingWork{[&handlers, params = std::move(params), account] {
                        return TextResponse(handlers.start(params, account));
                      },
                      WorkLane::kStart, held_bytes};
}

}  // namespace helper::api
