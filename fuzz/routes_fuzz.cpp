// The route layer gives every request exactly one of its defined answers, and
// the one that the route table and the preference rule call for:
//   GET ping        -> 200, the ping handler's text
//   GET logs        -> 200 "text/plain", the logs handler's text
//   POST stop       -> the stop handler, as blocking work
//   POST start      -> the body is taken (no Content-Type, or a JSON one),
//                      else 415
//   anything else   -> 405 "HTTP method not allowed" (never 404)
// and once the start route has the body: the start handler as blocking work
// with the decoded parameters, or 400/413 with the defined texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "api/start_params.h"
#include "check.h"
#include "route_model.h"

namespace {

using helper::fuzz::Answer;
using helper::fuzz::ModelAnswer;
using helper::fuzz::Name;
using helper::fuzz::Printable;
namespace api = helper::api;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string method = input.ConsumeRandomLengthString(16);
  const std::string target = input.ConsumeRandomLengthString(256);
  std::optional<std::string> content_type;
  if (input.ConsumeBool()) content_type = input.ConsumeRandomLengthString(128);
  const int body_kind = input.ConsumeIntegralInRange(0, 5);  // 0: read failure, 1: too large, else read
  const std::string body = input.ConsumeRemainingBytesAsString();

  int ping_calls = 0, logs_calls = 0, stop_calls = 0;
  std::optional<api::StartParams> started;
  api::RouteHandlers handlers{
      [&] { ++ping_calls; return std::string("PING"); },
      [&](const api::StartParams& params, std::uint64_t) { started = params; return std::string("START"); },
      [&] { ++stop_calls; return std::string("STOP"); },
      [&] { ++logs_calls; return std::make_shared<const std::string>("LOGS"); },
  };

  api::RequestHead head{method, target, std::nullopt};
  if (content_type) head.content_type = *content_type;
  const Answer expected = ModelAnswer(method, target, content_type);
  const std::string request = Printable(method) + " " + Printable(target) +
                              (content_type ? " content-type " + Printable(*content_type) : "") +
                              ": expected " + Name(expected);

  api::HeadRoute routed = api::RouteHead(head, handlers);
  switch (expected) {
    case Answer::kPing: {
      const auto* response = std::get_if<api::Response>(&routed);
      FUZZ_CHECK(response && response->status == 200 && response->body == "PING" &&
                     response->content_type == api::kTextPlainUtf8 && ping_calls == 1,
                 request);
      break;
    }
    case Answer::kLogs: {
      const auto* response = std::get_if<api::Response>(&routed);
      FUZZ_CHECK(response && response->status == 200 && response->Body() == "LOGS" &&
                     response->content_type == api::kTextPlain && logs_calls == 1,
                 request);
      break;
    }
    case Answer::kStop: {
      auto* work = std::get_if<api::BlockingWork>(&routed);
      FUZZ_CHECK(work != nullptr && stop_calls == 0, request);  // not run before the blocking threads run it
      const api::Response response = work->run();
      FUZZ_CHECK(response.status == 200 && response.body == "STOP" && stop_calls == 1, request);
      break;
    }
    case Answer::kUnsupportedMediaType: {
      const auto* response = std::get_if<api::Response>(&routed);
      FUZZ_CHECK(response && response->status == 415 &&
                     response->body == "The request's content-type is not supported" &&
                     response->content_type == api::kTextPlainUtf8,
                 request);
      break;
    }
    case Answer::kMethodNotAllowed: {
      const auto* response = std::get_if<api::Response>(&routed);
      FUZZ_CHECK(response && response->status == 405 && response->body == "HTTP method not allowed" &&
                     response->content_type == api::kTextPlainUtf8,
                 request);
      break;
    }
    case Answer::kNotLocal: break;  // decided before any route (http1 and local_request)
    case Answer::kTakeBody: {
      FUZZ_CHECK(std::holds_alternative<api::TakeStartBody>(routed), request);
      api::RequestBody request_body = api::BodyRead{body};
      if (body_kind == 0) request_body = api::BodyReadFailure{body};
      if (body_kind == 1) request_body = api::BodyTooLarge{};
      auto finished = api::RouteStartBody(std::move(request_body), handlers, 0);
      if (body_kind == 0) {
        const auto* response = std::get_if<api::Response>(&finished);
        FUZZ_CHECK(response && response->status == 400 && response->body == "Request body read error: " + body, request);
      } else if (body_kind == 1) {
        const auto* response = std::get_if<api::Response>(&finished);
        FUZZ_CHECK(response && response->status == 413, request);
      } else if (auto decoded = api::DecodeStartParams(body)) {
        auto* work = std::get_if<api::BlockingWork>(&finished);
        FUZZ_CHECK(work != nullptr && !started, request + " body " + Printable(body));
        const api::Response response = work->run();
        FUZZ_CHECK(response.status == 200 && response.body == "START" && started &&
                       started->path == decoded.value().path && started->arg == decoded.value().arg,
                   request + " body " + Printable(body));
      } else {
        const auto* response = std::get_if<api::Response>(&finished);
        FUZZ_CHECK(response && response->status == 400 &&
                       response->body == "Request body deserialize error: " + decoded.error().text,
                   request + " body " + Printable(body));
      }
      break;
    }
  }
  // Exactly one handler ran, and only the one the route belongs to.
  const int calls = ping_calls + logs_calls + stop_calls + (started ? 1 : 0);
  FUZZ_CHECK(calls <= 1, request);
  return 0;
}
