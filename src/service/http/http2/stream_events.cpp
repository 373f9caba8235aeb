// What the client's frames do to the streams, as nghttp2 reports them.
#include <boost/beast/core/string.hpp>

#include "http2/session.h"
#include "http2/settings.h"

namespace helper::http::http2 {

int Session::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS) BeginHeaderBlock(frame->hd.stream_id);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (streams_.size() >= kMaxOpenStreams) {
    // Not recorded: its header fields, body and close pass by unseen.
    return CallbackResult(ResetStream(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM));
  }
  auto stream = std::make_shared<Stream>();
  stream->id = frame->hd.stream_id;
  ++in_phase_[static_cast<std::size_t>(stream->phase)];
  Recharge(*stream);
  // nghttp2 accepts a new stream only with a higher id than any before.
  streams_.insert(StreamPosition(stream->id), std::move(stream));
  return 0;
}

int Session::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (!ChargeDecoded(name.size() + value.size())) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  stream->header_bytes += name.size() + value.size() + kHeaderFieldOverhead;
  if (stream->header_bytes > kMaxRequestHeadBytes) return 0;  // answered 431 once the list ends
  if (name == ":method") stream->method = value;
  else if (name == ":path") stream->path = value;
  else if (name == "content-type" && !stream->content_type) stream->content_type.emplace(value);
  else if (name == "expect" && boost::beast::iequals(value, "100-continue")) stream->expects_continue = true;
  else if (name == ":authority") stream->source.SetAuthority(value);
  else stream->source.AddField(name, value);
  Recharge(*stream);
  return 0;
}

// Body octets are kept only while the start route collects the body; any
// other body is dropped as it comes, and its window given back at once.
int Session::OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  Stream* stream = FindStream(stream_id);
  if (!stream || stream->phase != StreamPhase::kCollecting) return CallbackResult(Acknowledge(stream_id, length));
  if (!stream->body.Append(std::string_view(reinterpret_cast<const char*>(data), length))) {
    // Past the bound: 413 at once, and the rest is dropped.
    int rv = Acknowledge(stream_id, length);
    if (rv == 0) rv = FinishStart(*stream);
    return CallbackResult(rv);
  }
  Recharge(*stream);
  return CallbackResult(HoldBody(*stream, length));
}

int Session::OnFrameReceived(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) EndHeaderBlock(frame->hd.stream_id);
  Stream* stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends_stream) {  // the last DATA frame, or trailers
    stream->body_complete = true;
    bodies_.Complete(stream->id);
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    return CallbackResult(RouteStream(*stream));
  }
  if (ends_stream && stream->phase == StreamPhase::kCollecting) return CallbackResult(FinishStart(*stream));
  return 0;
}

// Frames the client sent before it saw one of the service's resets are
// ignored when they come. A DATA frame sent gives the client room for the
// window updates it calls for.
int Session::OnFrameSent(const nghttp2_frame* frame) {
  ++frames_sent_;
  if (frame->hd.type == NGHTTP2_DATA) budget_.OnDataSent();
  if (frame->hd.type == NGHTTP2_RST_STREAM) stream_states_.OnResetSent(frame->hd.stream_id);
  // The last of an answer sent while the client's side is still open (an
  // early answer): a request answered, and no answer under way any more,
  // whatever the client goes on sending on the stream.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    Stream* stream = FindStream(frame->hd.stream_id);
    if (stream && stream->phase == StreamPhase::kAnswering) {
      EnterCounted(*stream, StreamPhase::kAnswered);
      NoteAnswered();
    }
  }
  return 0;
}

int Session::OnStreamClose(std::int32_t stream_id) {
  EndHeaderBlock(stream_id);
  Stream* stream = FindStream(stream_id);
  if (!stream) return 0;
  if (stream->phase == StreamPhase::kAnswering) NoteAnswered();  // passed on once the read or write is done
  const int rv = ReleaseBody(stream_id);
  Abandon(*stream);
  ForgetStream(*stream);
  streams_.erase(StreamPosition(stream_id));
  return CallbackResult(rv);
}

}  // namespace helper::http::http2
