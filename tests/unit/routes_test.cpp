/*
 * Drives the routing functions with fake handlers that record their calls, so a test sees both the
 * response and whether a handler ran. Routing has two phases: RouteHead answers, returns blocking
 * work or asks for the start body, and RouteStartBody then turns that body into work or an error.
 * The last tests cover how the rejections of several routes are combined and resolved into one
 * status.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include "shared_cases.h"

#include <vector>

namespace helper::api {
namespace {

using Kind = RouteRejection::Kind;

// Handlers that say which one ran, and remember what start received.
struct FakeHandlers {
  std::vector<std::string> calls;
  StartParams started;
  // Filled by position: ping, start, stop, logs. The lambdas capture this, so they write to the
  // object they were created in.
  RouteHandlers handlers{
      [this] { calls.push_back("ping"); return std::string("DIGEST"); },
      [this](const StartParams& p, std::uint64_t) { calls.push_back("start"); started = p; return std::string("STARTED"); },
      [this] { calls.push_back("stop"); return std::string(); },
      [this] { calls.push_back("logs"); return std::make_shared<const std::string>("a\n\nb\n"); },
  };
};

// What the transport does with a request: route the head; run blocking
// work; give the start route its body.
Response Finish(std::variant<Response, BlockingWork> routed) {
  if (auto* work = std::get_if<BlockingWork>(&routed)) return work->run();
  return std::get<Response>(std::move(routed));
}

// Plays a whole request through both phases and returns its final response. The default body is a
// valid start request, so tests that are not about the body can leave it out.
Response RouteToResponse(FakeHandlers& fake, std::string_view method, std::string_view target,
                         std::optional<std::string_view> content_type = std::nullopt,
                         const char* body = R"({"path":"p","arg":"a"})") {
  RequestHead head{method, target, content_type};
  HeadRoute routed = RouteHead(head, fake.handlers);
  if (auto* response = std::get_if<Response>(&routed)) return *response;
  if (auto* work = std::get_if<BlockingWork>(&routed)) return work->run();
  // Reached only when the head was neither answered nor turned into work, which leaves the request
  // for the start body.
  return Finish(RouteStartBody(BodyRead{body}, fake.handlers, 0));
}

TEST(RouteHead, MatchesMethodThenFirstPathSegmentExactly) {
  // An empty route in the table means that no handler may run and the answer is 405. The views
  // taken from a case stay valid because SharedCases keeps its parsed tables in a static map.
  for (const auto& c : testing::SharedCases("routes")) {
    const std::string_view method = testing::CaseText(c, "method");
    const std::string_view target = testing::CaseText(c, "target");
    const std::string_view route = testing::CaseText(c, "route");
    FakeHandlers fake;
    Response response = RouteToResponse(fake, method, target);
    if (!route.empty()) {
      EXPECT_EQ(response.status, 200u) << method << " " << target;
      // Comparing the whole list also catches a second handler being called for the same request.
      ASSERT_EQ(fake.calls, std::vector<std::string>{std::string(route)}) << method << " " << target;
    } else {
      EXPECT_EQ(response.status, 405u) << method << " " << target;
      EXPECT_TRUE(fake.calls.empty()) << method << " " << target;
      EXPECT_EQ(response.body, "HTTP method not allowed");
      EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    }
  }
}

TEST(RouteHead, AnswersPingAndLogsOnTheHeadAndLeavesStartAndStopToBlockingWork) {
  FakeHandlers fake;
  EXPECT_TRUE(std::holds_alternative<Response>(RouteHead(RequestHead{"GET", "/ping", {}}, fake.handlers)));
  EXPECT_TRUE(std::holds_alternative<Response>(RouteHead(RequestHead{"GET", "/logs", {}}, fake.handlers)));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"ping", "logs"}));

  // Nothing that may block runs while routing: only when the work is run.
  HeadRoute stop = RouteHead(RequestHead{"POST", "/stop", {}}, fake.handlers);
  ASSERT_TRUE(std::holds_alternative<BlockingWork>(stop));
  // The body is parsed here, but the start handler is not called until the returned work is run.
  auto start = RouteStartBody(BodyRead{R"({"path":"p","arg":"a"})"}, fake.handlers, 0);
  ASSERT_TRUE(std::holds_alternative<BlockingWork>(start));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"ping", "logs"}));
  std::get<BlockingWork>(stop).run();
  std::get<BlockingWork>(start).run();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"ping", "logs", "stop", "start"}));
}

TEST(RouteHead, TurnsHandlerTextIntoResponses) {
  FakeHandlers fake;
  Response ping = RouteToResponse(fake, "GET", "/ping");
  EXPECT_EQ(ping.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(ping.body, "DIGEST");
  Response logs = RouteToResponse(fake, "GET", "/logs");
  EXPECT_EQ(logs.content_type, "text/plain");
  // The logs handler returns a shared string, so the text is read through Body() and not from the
  // body member as for the other routes.
  EXPECT_EQ(logs.Body(), "a\n\nb\n");
  Response start = RouteToResponse(fake, "POST", "/start");
  EXPECT_EQ(start.body, "STARTED");
  EXPECT_EQ(fake.started.path, "p");
  EXPECT_EQ(fake.started.arg, "a");
}

TEST(RouteHead, StartChecksMediaTypeBeforeAskingForTheBody) {
  FakeHandlers fake;
  RouteHandlers& h = fake.handlers;
  // Refused media types never ask for the body.
  for (std::string_view type : {"text/plain", "*/*", ""}) {
    auto routed = RouteHead(RequestHead{"POST", "/start", type}, h);
    ASSERT_TRUE(std::holds_alternative<Response>(routed)) << type;
    EXPECT_EQ(std::get<Response>(routed).status, 415u);
    EXPECT_EQ(std::get<Response>(routed).body, "The request's content-type is not supported");
  }
  // No header, or a JSON type: the body is needed.
  for (std::optional<std::string_view> type :
       {std::optional<std::string_view>(), std::optional<std::string_view>("application/json; charset=utf-8")}) {
    auto routed = RouteHead(RequestHead{"POST", "/start", type}, h);
    EXPECT_TRUE(std::holds_alternative<TakeStartBody>(routed));
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST(RouteHead, BodyFailuresWinOverTheOtherRoutesMethodMismatch) {
  FakeHandlers fake;
  struct BodyCase {
    RequestBody body;
    unsigned status;
    std::string prefix;
  };
  // Each failure is an alternative of RequestBody. An empty body and a body without its fields
  // were both read successfully and fail only at parsing, so they give 400 as the read failure
  // does, while the oversized body gives 413.
  const BodyCase cases[] = {
      {BodyRead{""}, 400, "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {BodyRead{"{}"}, 400, "Request body deserialize error: missing field `path` at line 1 column 2"},
      {BodyReadFailure{"bad chunk"}, 400, "Request body read error: bad chunk"},
      {BodyTooLarge{}, 413, "Request body too large"},
  };
  for (const BodyCase& c : cases) {
    // std::get throws if blocking work came back, so this also checks that a bad body is answered
    // without any.
    Response response = std::get<Response>(RouteStartBody(c.body, fake.handlers, 0));
    EXPECT_EQ(response.status, c.status);
    // rfind with position 0 matches only at the start, so text after the prefix is free to vary.
    EXPECT_EQ(response.body.rfind(c.prefix, 0), 0u) << response.body;
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(fake.calls.empty());
}

RouteRejection Of(Kind kind) { return RouteRejection::Of(kind); }

TEST(ResolveRejection, PrefersAnythingOverPathThenMethodThenHigherStatusLaterOnTies) {
  struct Case {
    Kind newer;
    Kind accumulated;
    Kind expected;
  };
  // Most pairs appear in both orders, to show that rank decides and not position. Only the 400
  // ties change with the order, where newer wins: read failed over decode failed gives read
  // failed, and the swapped pair gives decode failed.
  const Case cases[] = {
      {Kind::kPathMismatch, Kind::kMethodMismatch, Kind::kMethodMismatch},
      {Kind::kMethodMismatch, Kind::kPathMismatch, Kind::kMethodMismatch},
      {Kind::kMethodMismatch, Kind::kMediaTypeMismatch, Kind::kMediaTypeMismatch},
      {Kind::kMediaTypeMismatch, Kind::kMethodMismatch, Kind::kMediaTypeMismatch},
      {Kind::kBodyDecodeFailed, Kind::kMediaTypeMismatch, Kind::kMediaTypeMismatch},  // 415 > 400
      {Kind::kMediaTypeMismatch, Kind::kBodyDecodeFailed, Kind::kMediaTypeMismatch},
      {Kind::kBodyReadFailed, Kind::kBodyDecodeFailed, Kind::kBodyReadFailed},  // tie: the later route
      {Kind::kBodyDecodeFailed, Kind::kBodyReadFailed, Kind::kBodyDecodeFailed},
      {Kind::kBodyTooLarge, Kind::kMethodMismatch, Kind::kBodyTooLarge},
  };
  for (const Case& c : cases) {
    RouteRejection combined = CombineRejections(Of(c.newer), Of(c.accumulated));
    EXPECT_EQ(ResolveRejection(combined).kind, c.expected);
  }
}

TEST(ResolveRejection, ResolvesNestedCombinationsMemberFirst) {
  // ((405, 400 decode), 415) -> 415; (405, (405, 404)) -> 405.
  RouteRejection inner = CombineRejections(Of(Kind::kMethodMismatch), Of(Kind::kBodyDecodeFailed));
  // The inner pair resolves first: 400 beats 405 because a method mismatch yields to anything but
  // a path mismatch. Then 415 beats 400 as the higher status.
  EXPECT_EQ(ResolveRejection(CombineRejections(inner, Of(Kind::kMediaTypeMismatch))).kind,
            Kind::kMediaTypeMismatch);
  // Two path mismatches collapse into a plain one, which is answered with 404, no body and no
  // content type.
  RouteRejection path_only = CombineRejections(Of(Kind::kPathMismatch), Of(Kind::kPathMismatch));
  EXPECT_EQ(path_only.kind, Kind::kPathMismatch);
  EXPECT_EQ(RejectionResponse(path_only).status, 404u);
  EXPECT_EQ(RejectionResponse(path_only).body, "");
  EXPECT_EQ(RejectionResponse(path_only).content_type, "");
  // Two method mismatches stay a combined rejection, unlike two path mismatches, so
  // RejectionStatus has to resolve the pair itself to reach 405.
  RouteRejection methods = CombineRejections(Of(Kind::kMethodMismatch), Of(Kind::kMethodMismatch));
  EXPECT_EQ(methods.kind, Kind::kCombined);
  EXPECT_EQ(RejectionStatus(methods), 405u);
}

}  // namespace
}  // namespace helper::api
