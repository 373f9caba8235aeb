#include "http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/routes.h"
#include "platform/service_manager.h"

namespace helper::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using api::Response;

constexpr std::int32_t kInitialStreamWindow = 1048576;
constexpr std::int32_t kConnectionWindow = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16777216;

// One request stream: born on its first HEADERS frame, freed when nghttp2
// closes it. Work still running for it on the blocking threads keeps its own
// reference and finds the stream gone when it comes back.
struct Stream {
  // What becomes of the request body, decided when the head is routed.
  enum class Body { kUndecided, kCollect, kIgnore };

  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  api::RequestSource source;  // :authority, host, origin, sec-fetch-site
  bool expects_continue = false;
  Body body_use = Body::kUndecided;
  bool body_complete = false;  // the client has ended its side
  BodyCollector body;
  bool answered = false;  // a response is submitted or being produced
  // The response, held until nghttp2 has sent its last byte.
  Response response;
  std::size_t sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, beast::flat_buffer buffer, const ServerContext& context)
      : socket_(std::move(socket)), pending_(std::move(buffer)), context_(context) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Run();

  // nghttp2 callbacks, forwarded from the free functions below.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameReceived(const nghttp2_frame* frame);
  int OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int OnStreamClose(std::int32_t stream_id);
  ssize_t ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* data_flags);

 private:
  std::shared_ptr<Stream> FindStream(std::int32_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
  }

  bool Receive(const std::uint8_t* data, std::size_t size);
  void DoRead();
  void DoWrite();
  void RouteStream(const std::shared_ptr<Stream>& stream);
  void FinishStart(const std::shared_ptr<Stream>& stream);
  void RunBlockingThenSubmit(const std::shared_ptr<Stream>& stream, api::BlockingWork work);
  void SubmitResponse(const std::shared_ptr<Stream>& stream, Response response);
  void ResetStream(std::int32_t stream_id, std::uint32_t error_code);
  void Close();

  tcp::socket socket_;
  beast::flat_buffer pending_;  // octets read by the protocol detector
  const ServerContext& context_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::array<std::uint8_t, 16384> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
};

Http2Connection* Self(void* user_data) { return static_cast<Http2Connection*>(user_data); }

int OnBeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return Self(user_data)->OnBeginHeaders(frame);
}
int OnHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                     const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  return Self(user_data)->OnHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                                   {reinterpret_cast<const char*>(value), valuelen});
}
int OnFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return Self(user_data)->OnFrameReceived(frame);
}
int OnDataChunkRecvCallback(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                            std::size_t length, void* user_data) {
  return Self(user_data)->OnDataChunk(stream_id, data, length);
}
int OnStreamCloseCallback(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return Self(user_data)->OnStreamClose(stream_id);
}
ssize_t ReadResponseBodyCallback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return Self(user_data)->ReadResponseBody(stream_id, buffer, length, data_flags);
}

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> MakeCallbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) platform::FatalError("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeaderCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamCloseCallback);
  return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>(callbacks);
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

void Http2Connection::Run() {
  auto callbacks = MakeCallbacks();
  if (nghttp2_session_server_new(&session_, callbacks.get(), this) != 0) platform::FatalError("out of memory");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return Close();
  }

  auto pending = pending_.data();
  if (!Receive(static_cast<const std::uint8_t*>(pending.data()), pending.size())) return Close();
  pending_.consume(pending_.size());
  DoWrite();
  DoRead();
}

bool Http2Connection::Receive(const std::uint8_t* data, std::size_t size) {
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

void Http2Connection::DoRead() {
  socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec || !self->Receive(self->read_buffer_.data(), n)) return self->Close();
    self->DoWrite();
    if (!self->closed_) self->DoRead();
  });
}

// Pulls everything nghttp2 wants to send into one buffer and keeps one
// write outstanding at a time.
void Http2Connection::DoWrite() {
  if (writing_ || closed_) return;
  write_buffer_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Close();
    if (n == 0) break;
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (write_buffer_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(write_buffer_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) return self->Close();
    self->DoWrite();
  });
}

int Http2Connection::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>();
  stream->id = frame->hd.stream_id;
  streams_[stream->id] = stream;
  return 0;
}

int Http2Connection::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  if (name == ":method") stream->method = value;
  else if (name == ":path") stream->path = value;
  else if (name == "content-type" && !stream->content_type) stream->content_type.emplace(value);
  else if (name == "expect" && beast::iequals(value, "100-continue")) stream->expects_continue = true;
  else if (name == ":authority") stream->source.authority.emplace(value);
  else stream->source.AddField(name, value);
  return 0;
}

// Body octets are kept only when the start route has taken the body and is
// still collecting it; any other body is dropped as it comes.
int Http2Connection::OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  auto stream = FindStream(stream_id);
  if (!stream || stream->body_use != Stream::Body::kCollect || stream->answered) return 0;
  if (!stream->body.Append(std::string_view(reinterpret_cast<const char*>(data), length))) {
    FinishStart(stream);  // 413 at once; the rest is dropped
  }
  return 0;
}

int Http2Connection::OnFrameReceived(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends_stream) stream->body_complete = true;  // the last DATA frame, or trailers
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    RouteStream(stream);
  } else if (ends_stream && stream->body_use == Stream::Body::kCollect && !stream->answered) {
    FinishStart(stream);
  }
  return 0;
}

int Http2Connection::OnStreamClose(std::int32_t stream_id) {
  streams_.erase(stream_id);
  return 0;
}

// Refuses a request that no local program sent (its body is dropped), then
// routes the request on its head, as HTTP/1 does, on this I/O thread: an
// answer that needs no body goes out at once, even before the body ends,
// and the body is then dropped; blocking work goes to the blocking threads;
// a body the start route takes is collected first.
void Http2Connection::RouteStream(const std::shared_ptr<Stream>& stream) {
  switch (JudgeRequestSource(stream->path, stream->source)) {
    case api::SourceVerdict::kLocal: break;
    case api::SourceVerdict::kAmbiguousHost:
      stream->body_use = Stream::Body::kIgnore;
      return SubmitResponse(stream, Response{400, "", ""});
    case api::SourceVerdict::kNotLocal:
      stream->body_use = Stream::Body::kIgnore;
      return SubmitResponse(stream, api::NotLocalResponse());
  }
  api::RequestHead head{stream->method, stream->path, std::nullopt};
  if (stream->content_type) head.content_type = *stream->content_type;
  api::HeadRoute routed = api::RouteHead(head, context_.handlers);
  if (auto* response = std::get_if<Response>(&routed)) {
    stream->body_use = Stream::Body::kIgnore;
    return SubmitResponse(stream, std::move(*response));
  }
  if (auto* work = std::get_if<api::BlockingWork>(&routed)) {
    stream->body_use = Stream::Body::kIgnore;
    return RunBlockingThenSubmit(stream, std::move(*work));
  }
  stream->body_use = Stream::Body::kCollect;
  if (stream->body_complete) return FinishStart(stream);
  if (ShouldSendContinue(stream->expects_continue, stream->body_complete)) {
    const nghttp2_nv status = Header(":status", "100");
    if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream->id, nullptr, &status, 1, nullptr) < 0) {
      ResetStream(stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
}

// The start route has its whole body, or the body has outgrown the bound.
void Http2Connection::FinishStart(const std::shared_ptr<Stream>& stream) {
  auto routed = api::RouteStartBody(stream->body.Take(), context_.handlers);
  if (auto* response = std::get_if<Response>(&routed)) return SubmitResponse(stream, std::move(*response));
  RunBlockingThenSubmit(stream, std::get<api::BlockingWork>(std::move(routed)));
}

void Http2Connection::RunBlockingThenSubmit(const std::shared_ptr<Stream>& stream, api::BlockingWork work) {
  stream->answered = true;
  RunBlocking(context_.blocking, std::move(work), socket_.get_executor(),
              [self = shared_from_this(), stream](Response response) {
                self->SubmitResponse(stream, std::move(response));
                self->DoWrite();
              });
}

void Http2Connection::SubmitResponse(const std::shared_ptr<Stream>& stream, Response response) {
  stream->answered = true;
  if (closed_ || FindStream(stream->id) != stream) return;  // the client reset the stream meanwhile
  stream->response = std::move(response);
  const bool has_body = stream->method != "HEAD" && !stream->response.body.empty();
  const std::string status = std::to_string(stream->response.status);
  const std::string content_length = std::to_string(stream->response.body.size());
  nghttp2_nv headers[4];
  std::size_t count = 0;
  headers[count++] = Header(":status", status);
  ForEachResponseField(stream->response, content_length,
                       [&](std::string_view name, std::string_view value) { headers[count++] = Header(name, value); });

  nghttp2_data_provider provider{};
  provider.read_callback = ReadResponseBodyCallback;
  // nghttp2 copies the header fields; the body is read from the stream.
  if (nghttp2_submit_response(session_, stream->id, headers, count, has_body ? &provider : nullptr) != 0) {
    ResetStream(stream->id, NGHTTP2_INTERNAL_ERROR);
  }
}

// Ends one stream; if even that cannot be queued, the connection.
void Http2Connection::ResetStream(std::int32_t stream_id, std::uint32_t error_code) {
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code) != 0) Close();
}

ssize_t Http2Connection::ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                          std::uint32_t* data_flags) {
  auto stream = FindStream(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string& body = stream->response.body;
  const std::size_t n = std::min(length, body.size() - stream->sent);
  std::memcpy(buffer, body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Http2Connection::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace

void ServeHttp2(tcp::socket socket, beast::flat_buffer buffer, const ServerContext& context) {
  std::make_shared<Http2Connection>(std::move(socket), std::move(buffer), context)->Run();
}

}  // namespace helper::http
