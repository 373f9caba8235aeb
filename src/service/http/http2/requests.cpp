// The requests of an HTTP/2 session: routing, blocking work, responses.
#include <cstring>
#include <utility>

#include "http2/session.h"

namespace helper::http::http2 {

// Answers a header list past the head bound with 431 and refuses a request
// that no local program sent (the body of either is dropped), then routes
// the request on its head, as HTTP/1 does, on this I/O thread: an answer
// that needs no body goes out at once, even before the body ends, and the
// body is then dropped; blocking work goes to the blocking threads; a body
// the start route takes is collected first.
int Session::RouteStream(Stream& stream) {
  // All the connection keeps so far, this request's head and what nghttp2
  // took for it included, is counted before the ceiling is asked. Ended to
  // make room, or no room until connections chosen to end are gone:
  // nothing more is taken on (the client may send it again).
  ChargeSessionMemory();
  owner_.Account();
  if (registration_.ending() || context_.connections.over_ceiling()) return Refuse(stream);
  // The head's copies serve routing alone: a stream that waits for its
  // answer, or for its client to read it, keeps none of them.
  const std::string method = std::exchange(stream.method, std::string());
  const std::string path = std::exchange(stream.path, std::string());
  const std::optional<std::string> content_type = std::exchange(stream.content_type, std::nullopt);
  const api::RequestSource source = std::exchange(stream.source, api::RequestSource());
  Recharge(stream);
  stream.head_method = method == "HEAD";
  // A header list past the head bound: the HTTP server's own 431, on this
  // stream alone. A body the client still sends is dropped as it comes.
  if (stream.header_bytes > kMaxRequestHeadBytes) return SubmitResponse(stream, api::Response{431, "", ""});
  switch (JudgeRequestSource(path, source)) {
    case api::SourceVerdict::kLocal: break;
    case api::SourceVerdict::kAmbiguousHost: return SubmitResponse(stream, api::Response{400, "", ""});
    case api::SourceVerdict::kNotLocal: return SubmitResponse(stream, api::NotLocalResponse());
  }
  api::RequestHead head{method, path, std::nullopt};
  if (content_type) head.content_type = *content_type;
  api::HeadRoute routed = api::RouteHead(head, context_.handlers);
  if (auto* response = std::get_if<api::Response>(&routed)) return SubmitResponse(stream, std::move(*response));
  if (auto* work = std::get_if<api::BlockingWork>(&routed)) return StartWork(stream, std::move(*work));
  EnterCounted(stream, StreamPhase::kCollecting);
  if (stream.body_complete) return FinishStart(stream);
  if (ShouldSendContinue(stream.expects_continue, stream.body_complete)) {
    const nghttp2_nv status = Header(":status", "100");
    if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &status, 1, nullptr) < 0) {
      return ResetStream(stream.id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  return 0;
}

// The start route has its whole body, or the body has outgrown the bound.
int Session::FinishStart(Stream& stream) {
  auto routed = api::RouteStartBody(stream.body.Take(), context_.handlers, registration_.account());
  Recharge(stream);
  if (auto* response = std::get_if<api::Response>(&routed)) return SubmitResponse(stream, std::move(*response));
  return StartWork(stream, std::get<api::BlockingWork>(std::move(routed)));
}

// The work keeps its own reference to the stream, the only one taken
// besides the session's: it may outlive the stream's place here.
int Session::StartWork(Stream& stream, api::BlockingWork work) {
  EnterCounted(stream, StreamPhase::kWorking);
  owner_.StartBlockingWork(*StreamPosition(stream.id), std::move(work));
  return 0;
}

// Charged before the connection goes on: the response is kept from now on.
void Session::Answer(const std::shared_ptr<Stream>& stream, api::Response response) {
  if (const int rv = SubmitResponse(*stream, std::move(response))) Fail(rv);
  ChargeSessionMemory();
  PassOnProgress();
  owner_.Account();
}

// No response: the client sends the request again.
int Session::Refuse(Stream& stream) {
  EnterCounted(stream, StreamPhase::kRefused);
  return ResetStream(stream.id, NGHTTP2_REFUSED_STREAM);
}

// What the response keeps is counted before the next request is taken on
// (RouteStream) and once the read is taken in; from the blocking threads, in Answer.
int Session::SubmitResponse(Stream& stream, api::Response response) {
  if (ending_ || FindStream(stream.id) != &stream) {  // the client reset the stream meanwhile
    EnterPhase(stream, StreamPhase::kAnswering);
    return 0;
  }
  EnterCounted(stream, StreamPhase::kAnswering);
  // The request is answered: its body no longer counts against the connection.
  if (const int rv = ReleaseBody(stream.id)) return rv;
  stream.response = std::move(response);
  if (stream.response.shared_body) {
    stream.shared_charge = SharedCharge(&context_.connections, stream.response.shared_body.get(),
                                        stream.response.shared_body->capacity());
  }
  Recharge(stream);
  const std::string_view body = stream.response.Body();
  const bool has_body = !stream.head_method && !body.empty();
  const std::string status = std::to_string(stream.response.status);
  const std::string content_length = std::to_string(body.size());
  nghttp2_nv headers[4];
  std::size_t count = 0;
  headers[count++] = Header(":status", status);
  ForEachResponseField(stream.response, content_length,
                       [&](std::string_view name, std::string_view value) { headers[count++] = Header(name, value); });

  nghttp2_data_provider provider{};
  provider.read_callback = ReadResponseBodyCallback;
  // nghttp2 copies the header fields; the body is read from the stream.
  const int rv = nghttp2_submit_response(session_, stream.id, headers, count, has_body ? &provider : nullptr);
  if (rv == 0) return 0;
  if (nghttp2_is_fatal(rv)) return rv;
  return ResetStream(stream.id, NGHTTP2_INTERNAL_ERROR);
}

// Ends one stream; 0, or the fatal error that ends the session.
int Session::ResetStream(std::int32_t stream_id, std::uint32_t error_code) {
  const int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  return nghttp2_is_fatal(rv) ? rv : 0;
}

ssize_t Session::ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                  std::uint32_t* data_flags) {
  Stream* stream = FindStream(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Read in place, a shared logs snapshot included: nghttp2 copies only
  // what fits the frame it is making.
  const std::string_view body = stream->response.Body();
  const std::size_t n = std::min(length, body.size() - stream->sent);
  std::memcpy(buffer, body.data() + stream->sent, n);
  stream->sent += n;
  Recharge(*stream);
  if (stream->sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace helper::http::http2
