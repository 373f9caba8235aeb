#include "service/hub/http2_connection.h"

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

#include "platform/service_manager.h"
#include "service/hub/handlers.h"
#include "service/hub/http_date.h"
#include "service/hub/routes.h"

namespace helper::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::int32_t kInitialStreamWindow = 1048576;
constexpr std::int32_t kConnectionWindow = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16777216;

// One request stream: born on its first HEADERS frame, freed when nghttp2
// closes it. A task that is still running its handler keeps its own
// reference and finds the stream gone when it comes back.
struct Stream {
  // Whether a route reads the body, known once the head has been routed.
  enum class BodyUse { kUndecided, kRead, kIgnored };

  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  bool expects_continue = false;
  BodyUse body_use = BodyUse::kUndecided;
  bool body_complete = false;  // the client has ended its side
  std::string body;
  bool body_too_large = false;
  bool dispatched = false;
  // The response, held until nghttp2 has sent its last byte.
  std::string status_text;
  std::string content_length;
  std::string date;
  Response response;
  std::size_t sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, beast::flat_buffer buffer)
      : socket_(std::move(socket)), pending_(std::move(buffer)) {}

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
  void RouteHead(const std::shared_ptr<Stream>& stream);
  void OnBodyWanted(const std::shared_ptr<Stream>& stream);
  void DispatchIfBodyReady(const std::shared_ptr<Stream>& stream);
  void Dispatch(const std::shared_ptr<Stream>& stream);
  void SubmitResponse(const std::shared_ptr<Stream>& stream);
  void Close();

  tcp::socket socket_;
  beast::flat_buffer pending_;  // octets read by the protocol detector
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
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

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
  return 0;
}

// Body octets are kept while the start route may still want them (its head
// is being routed) or does want them; any other body is dropped as it comes.
int Http2Connection::OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  auto stream = FindStream(stream_id);
  if (!stream || stream->dispatched || stream->body_too_large) return 0;
  if (stream->body_use == Stream::BodyUse::kIgnored) return 0;
  if (stream->body.size() + length > kMaxStartBodyBytes) {
    stream->body_too_large = true;  // answered with 413; the rest is dropped
    stream->body.clear();
    stream->body.shrink_to_fit();
    DispatchIfBodyReady(stream);
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Http2Connection::OnFrameReceived(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (ends_stream) {  // no body at all: one pass through the routes with it
      stream->body_complete = true;
      stream->body_use = Stream::BodyUse::kRead;
      Dispatch(stream);
    } else {
      RouteHead(stream);
    }
    return 0;
  }
  if (ends_stream) {  // the last DATA frame, or trailers
    stream->body_complete = true;
    DispatchIfBodyReady(stream);
  }
  return 0;
}

int Http2Connection::OnStreamClose(std::int32_t stream_id) {
  streams_.erase(stream_id);
  return 0;
}

// Routes a request whose body is still to come, as HTTP/1 does after the
// head: a route that does not read the body answers at once, and the body is
// then dropped; when the start route wants it (its media type is accepted),
// the body is gathered and the request routed again with it. Runs in a task
// of its own, like every routing, since a handler may block.
void Http2Connection::RouteHead(const std::shared_ptr<Stream>& stream) {
  auto executor = socket_.get_executor();
  auto& workers = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  asio::post(workers, [self = shared_from_this(), stream, executor] {
    RequestHead head{stream->method, stream->path, std::nullopt};
    if (stream->content_type) head.content_type = *stream->content_type;
    auto routed = RouteRequest(head, nullptr, ServiceRouteHandlers());
    if (auto* response = std::get_if<Response>(&routed)) {
      stream->response = std::move(*response);
      asio::post(executor, [self, stream] {
        stream->dispatched = true;
        stream->body_use = Stream::BodyUse::kIgnored;
        stream->body.clear();
        stream->body.shrink_to_fit();
        self->SubmitResponse(stream);
      });
      return;
    }
    asio::post(executor, [self, stream] { self->OnBodyWanted(stream); });
  });
}

void Http2Connection::OnBodyWanted(const std::shared_ptr<Stream>& stream) {
  if (closed_ || FindStream(stream->id) != stream) return;  // the client reset the stream meanwhile
  stream->body_use = Stream::BodyUse::kRead;
  if (stream->expects_continue && !stream->body_complete && !stream->body_too_large) {
    const nghttp2_nv status = Header(":status", "100");
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream->id, nullptr, &status, 1, nullptr);
  }
  DispatchIfBodyReady(stream);
  DoWrite();
}

// The start route has asked for the body: route again once it is whole, or
// at once when it has outgrown the bound.
void Http2Connection::DispatchIfBodyReady(const std::shared_ptr<Stream>& stream) {
  if (stream->body_use != Stream::BodyUse::kRead) return;
  if (stream->body_complete || stream->body_too_large) Dispatch(stream);
}

// Routes the request with its body in a task of its own on the runtime's
// workers, so that a handler that blocks (hashing, waiting for a child)
// holds up neither this connection's other streams nor its frames.
void Http2Connection::Dispatch(const std::shared_ptr<Stream>& stream) {
  if (stream->dispatched) return;
  stream->dispatched = true;
  auto executor = socket_.get_executor();
  auto& workers = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  asio::post(workers,
             [self = shared_from_this(), stream, executor] {
               RequestHead head{stream->method, stream->path, std::nullopt};
               if (stream->content_type) head.content_type = *stream->content_type;
               RequestBody body = stream->body_too_large ? RequestBody(BodyTooLarge{})
                                                         : RequestBody(BodyRead{std::move(stream->body)});
               auto routed = RouteRequest(head, &body, ServiceRouteHandlers());
               stream->response = std::get<Response>(std::move(routed));
               asio::post(executor, [self, stream] { self->SubmitResponse(stream); });
             });
}

void Http2Connection::SubmitResponse(const std::shared_ptr<Stream>& stream) {
  if (closed_ || FindStream(stream->id) != stream) return;  // the client reset the stream meanwhile
  const Response& response = stream->response;
  const bool has_body = stream->method != "HEAD" && !response.body.empty();
  stream->status_text = std::to_string(response.status);
  stream->content_length = std::to_string(response.body.size());
  stream->date = FormatHttpDate(std::chrono::system_clock::now());
  nghttp2_nv headers[4];
  std::size_t count = 0;
  headers[count++] = Header(":status", stream->status_text);
  if (!response.content_type.empty()) headers[count++] = Header("content-type", response.content_type);
  headers[count++] = Header("content-length", stream->content_length);
  headers[count++] = Header("date", stream->date);

  nghttp2_data_provider provider{};
  provider.read_callback = ReadResponseBodyCallback;
  nghttp2_submit_response(session_, stream->id, headers, count, has_body ? &provider : nullptr);
  DoWrite();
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

void ServeHttp2(tcp::socket socket, beast::flat_buffer buffer) {
  std::make_shared<Http2Connection>(std::move(socket), std::move(buffer))->Run();
}

}  // namespace helper::hub
