#include "http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "exact_size_allocator.h"
#include "http/connection_registry.h"
#include "platform/service_manager.h"
#include "stream_states.h"
#include "write_progress.h"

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

// What HTTP/2 adds to the name and value of each field when it sizes a
// header list. A header list past kMaxRequestHeadBytes so counted is
// answered 431; the announced kMaxHeaderListSize is only advisory.
constexpr std::size_t kHeaderFieldOverhead = 32;

// Streams open at once on one connection; a stream beyond them is refused
// (RST_STREAM with REFUSED_STREAM, which clients retry). Not announced.
constexpr std::size_t kMaxOpenStreams = 256;

// Start bodies that a connection holds (from the first byte until the
// request is answered) share this budget. Bytes within it are acknowledged
// (their flow-control window given back) as they are buffered; bytes beyond
// it wait unacknowledged, so the client can send no more than the
// connection window on top. One body at a time, the reserve, may grow past
// the budget to the full body bound, so that a body larger than the bound
// always gets through to its 413. A connection thus holds at most the
// budget, one bound and one connection window of body bytes.
constexpr std::size_t kHeldBodyBudget = 2 * api::kMaxStartBodyBytes;

// Unacknowledged bytes can close the connection window while every body is
// still unfinished (a client that sends many large bodies side by side, a
// little of each in turn): then no body could ever end. When what the
// client may still send falls below one frame, unfinished bodies other than
// the one just received are refused (RST_STREAM with REFUSED_STREAM: not
// processed, safe to send again), newest first, until half the window is
// open again; their bytes are dropped.
constexpr std::int32_t kClosedWindow = static_cast<std::int32_t>(kMaxFrameSize);
constexpr std::int32_t kReopenedWindow = kConnectionWindow / 2;

// How long a connection ended to make room may take to send its GOAWAY
// before it is closed all the same (its client may not be reading).
constexpr std::chrono::seconds kGoawayGrace{1};

// Frames produced ahead of a stream's reset while a write is out
// (ResetBeforeNextFrame): a client that sends on streams it has ended and
// does not read could otherwise gather them without end.
constexpr std::size_t kMaxEarlyOutput = 65536;

// What one write takes from the session at most. A client that opens its
// windows wide and never reads makes the rest wait where it is (a response
// body, a logs snapshot shared with other responses), not in a copy here.
constexpr std::size_t kMaxWriteBatch = 65536;

nghttp2_mem* g_session_allocator = nullptr;  // SetHttp2SessionAllocator

// One request stream: born on its first HEADERS frame, freed when nghttp2
// closes it. Work still running for it on the blocking threads keeps its own
// reference and finds the stream gone when it comes back.
struct Stream {
  // What becomes of the request body, decided when the head is routed.
  enum class Body { kUndecided, kCollect, kIgnore };

  std::int32_t id = 0;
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
  Body body_use = Body::kUndecided;
  bool body_complete = false;  // the client has ended its side
  BodyCollector body;
  bool answered = false;  // a response is submitted or being produced
  bool working = false;   // being produced on the blocking threads
  // Set once the stream is closed or the connection is gone; read by the
  // blocking thread that takes the stream's work.
  std::atomic<bool> gone{false};
  // Body bytes counted against the connection until the request is
  // answered, and how many of them are not yet acknowledged.
  std::size_t held = 0;
  std::size_t unacknowledged = 0;
  // The response, held until nghttp2 has sent its last byte.
  Response response;
  std::size_t sent = 0;
  SharedCharge shared_charge;  // a shared body, counted once against the ceiling
};

// The HTTP/2 error code that goes into the GOAWAY for a failure that
// nghttp2 reports without having queued one itself.
std::uint32_t GoawayCodeFor(int library_error) {
  switch (library_error) {
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
    case NGHTTP2_ERR_FLOODED:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
    case NGHTTP2_ERR_PROTO:
    case NGHTTP2_ERR_SETTINGS_EXPECTED:
      return NGHTTP2_PROTOCOL_ERROR;
    case NGHTTP2_ERR_HEADER_COMP:
      return NGHTTP2_COMPRESSION_ERROR;
    case NGHTTP2_ERR_FLOW_CONTROL:
      return NGHTTP2_FLOW_CONTROL_ERROR;
    case NGHTTP2_ERR_FRAME_SIZE_ERROR:
      return NGHTTP2_FRAME_SIZE_ERROR;
    default:
      return NGHTTP2_INTERNAL_ERROR;
  }
}

// A GOAWAY frame written by hand, for when the session itself can no longer
// produce one.
std::string GoawayFrame(std::int32_t last_stream_id, std::uint32_t error_code) {
  std::string frame(17, '\0');
  frame[2] = 8;                        // payload length
  frame[3] = static_cast<char>(NGHTTP2_GOAWAY);
  for (int i = 0; i < 4; ++i) {        // stream 0, then the payload
    frame[9 + i] = static_cast<char>((static_cast<std::uint32_t>(last_stream_id) >> (24 - 8 * i)) & 0xff);
    frame[13 + i] = static_cast<char>((error_code >> (24 - 8 * i)) & 0xff);
  }
  return frame;
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context,
                  ConnectionRegistration registration)
      : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())), pending_(std::move(buffer)),
        context_(context), registration_(std::move(registration)) {
    registration_.SayGoawayWhenEnded();
    registration_.SetOwnBytes(sizeof(Http2Connection));
  }

  ~Http2Connection() { DeleteSession(); }

  void Run();
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  // nghttp2 callbacks, forwarded from the free functions below. Each returns
  // 0, or an nghttp2 error that ends the connection.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameReceived(const nghttp2_frame* frame);
  int OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int OnStreamClose(std::int32_t stream_id);
  int OnFrameSent(const nghttp2_frame* frame);
  ssize_t ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* data_flags);
  // The session's own memory grew or shrank by `bytes`.
  void OnSessionMemory(std::ptrdiff_t bytes);

 private:
  // kOpen: serving. kEnding: no more requests; what is queued (a GOAWAY
  // last) is sent, then our side is shut and the client's octets are read
  // and dropped until it closes, so that a close with unread data cannot
  // destroy the GOAWAY before the client reads it. kClosed: the socket is
  // closed.
  enum class State { kOpen, kEnding, kClosed };

  // streams_ is ordered by id: a client opens its streams in increasing
  // order, so each new one goes at the end.
  std::vector<std::shared_ptr<Stream>>::iterator StreamPosition(std::int32_t stream_id) {
    return std::lower_bound(streams_.begin(), streams_.end(), stream_id,
                            [](const std::shared_ptr<Stream>& stream, std::int32_t id) { return stream->id < id; });
  }
  std::shared_ptr<Stream> FindStream(std::int32_t stream_id) {
    auto it = StreamPosition(stream_id);
    return it == streams_.end() || (*it)->id != stream_id ? nullptr : *it;
  }

  void Receive(const std::uint8_t* data, std::size_t size);
  bool Feed(const std::uint8_t* data, std::size_t size);
  HeldStream HeldState(std::int32_t stream_id);
  bool ResetBeforeNextFrame(std::int32_t stream_id, std::uint32_t error_code);
  void DoRead();
  void ReadNow();
  void DoWrite();
  int RouteStream(const std::shared_ptr<Stream>& stream);
  int FinishStart(const std::shared_ptr<Stream>& stream);
  void RunBlockingThenSubmit(const std::shared_ptr<Stream>& stream, api::BlockingWork work);
  int SubmitResponse(const std::shared_ptr<Stream>& stream, Response response);
  int ResetStream(std::int32_t stream_id, std::uint32_t error_code);

  // Flow control of held bodies.
  int Acknowledge(std::int32_t stream_id, std::size_t length);
  int HoldBody(Stream& stream, std::size_t length);
  int ReopenWindow(std::int32_t receiving);
  int TryReserve(Stream& stream);
  int AcknowledgeHeldBack(Stream& stream, std::size_t length);
  int ReleaseBody(Stream& stream);
  int Rebalance();

  void Fail(int library_error);
  void EndForRoom();
  void Terminate(std::uint32_t error_code);
  void FinishSending();
  void Close();
  void DeleteSession();
  void Account();

  ConnectionSocket socket_;
  // A read and a write can be outstanding at once, and answers come back
  // from the blocking threads: every completion runs on this strand.
  asio::strand<asio::io_context::executor_type> strand_;
  beast::flat_buffer pending_;  // octets read by the protocol detector
  const ServerContext& context_;
  nghttp2_session* session_ = nullptr;
  // The open streams, by increasing id (at most kMaxOpenStreams): a vector
  // whose room is reused from stream to stream, where a map would allocate
  // a node for each.
  std::vector<std::shared_ptr<Stream>> streams_;
  std::string write_buffer_;
  std::string raw_goaway_;  // to send after what nghttp2 produced, when it cannot
  std::string early_output_;  // produced while a write was out, to send first (ResetBeforeNextFrame)
  bool writing_ = false;
  bool send_shut_ = false;
  State state_ = State::kOpen;
  // Held body bytes acknowledged within the budget (the reserve's not
  // counted), the stream holding the reserve (0: none), and the bytes held
  // back unacknowledged on all streams.
  std::size_t budget_used_ = 0;
  std::int32_t reserve_ = 0;
  std::size_t held_back_ = 0;
  // The client's frames as they arrive, and what they meet: closed streams
  // are judged here, since nghttp2 no longer knows them.
  FrameHeaderScanner frame_scanner_;
  StreamStates stream_states_;
  std::size_t session_bytes_ = 0;  // what nghttp2 holds for the session
  std::unique_ptr<asio::steady_timer> goaway_grace_;  // only once ended to make room
  // Last, so it leaves the registry before the socket closes.
  ConnectionRegistration registration_;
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
int OnFrameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return Self(user_data)->OnFrameSent(frame);
}
ssize_t ReadResponseBodyCallback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return Self(user_data)->ReadResponseBody(stream_id, buffer, length, data_flags);
}

// The session's allocator: malloc and free with the size kept in front of
// each block, so that what nghttp2 holds is charged to its connection.
constexpr std::size_t kSizePrefix = alignof(std::max_align_t);

void* CountedMalloc(std::size_t size, void* user_data) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kSizePrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  Self(user_data)->OnSessionMemory(static_cast<std::ptrdiff_t>(size));
  return block + kSizePrefix;
}
void CountedFree(void* pointer, void* user_data) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kSizePrefix;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  Self(user_data)->OnSessionMemory(-static_cast<std::ptrdiff_t>(size));
  std::free(block);
}
void* CountedCalloc(std::size_t count, std::size_t size, void* user_data) {
  if (size != 0 && count > (SIZE_MAX - kSizePrefix) / size) return nullptr;
  void* pointer = CountedMalloc(count * size, user_data);
  if (pointer != nullptr) std::memset(pointer, 0, count * size);
  return pointer;
}
void* CountedRealloc(void* pointer, std::size_t size, void* user_data) {
  if (pointer == nullptr) return CountedMalloc(size, user_data);
  auto* block = static_cast<unsigned char*>(pointer) - kSizePrefix;
  std::size_t before = 0;
  std::memcpy(&before, block, sizeof before);
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kSizePrefix));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  Self(user_data)->OnSessionMemory(static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(before));
  return grown + kSizePrefix;
}

// What a callback gives back to nghttp2 for an error of ours.
int CallbackResult(int rv) { return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE; }

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> MakeCallbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) platform::FatalError("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeaderCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamCloseCallback);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSendCallback);
  return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>(callbacks);
}

// Closed streams are not kept (nghttp2 would otherwise keep every one for
// its priority tree while no stream limit is announced), and the windows are
// given back by the connection as it sees fit, not by nghttp2 on receipt.
std::unique_ptr<nghttp2_option, OptionDeleter> MakeOptions() {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) platform::FatalError("out of memory");
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_no_auto_window_update(option, 1);
  return std::unique_ptr<nghttp2_option, OptionDeleter>(option);
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

void Http2Connection::Run() {
  auto callbacks = MakeCallbacks();
  auto options = MakeOptions();
  nghttp2_mem counted{this, CountedMalloc, CountedFree, CountedCalloc, CountedRealloc};
  nghttp2_mem* allocator = g_session_allocator != nullptr ? g_session_allocator : &counted;
  if (nghttp2_session_server_new3(&session_, callbacks.get(), this, options.get(), allocator) != 0) {
    platform::FatalError("out of memory");
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) {
    Fail(rv);
  } else {
    auto pending = pending_.data();
    Receive(static_cast<const std::uint8_t*>(pending.data()), pending.size());
  }
  pending_.consume(pending_.size());
  pending_.shrink_to_fit();
  // Reads happen only once octets are waiting (ReadNow), and must not wait.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  DoWrite();
  DoRead();
}

// Hands the octets to nghttp2, stopping before each DATA or HEADERS frame
// to judge the state of its stream first: nghttp2 drops frames on streams
// it no longer holds without a callback, DATA among them.
void Http2Connection::Receive(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::kOpen) return;  // ending: the client's octets are dropped
  std::size_t fed = 0;
  std::size_t scanned = 0;
  while (scanned < size) {
    const FrameHeaderScanner::Step step = frame_scanner_.Scan(data + scanned, size - scanned);
    scanned += step.taken;
    if (!step.header || (step.header->type != NGHTTP2_DATA && step.header->type != NGHTTP2_HEADERS)) continue;
    // Everything before the header goes first (a header begun in an earlier
    // read began after what that read handed over): the stream's state is
    // then as the client's earlier frames left it.
    constexpr std::size_t kHeader = FrameHeaderScanner::kHeaderOctets;
    const std::size_t header_start = scanned >= kHeader ? scanned - kHeader : 0;
    if (!Feed(data + fed, header_start - fed)) return;
    fed = header_start;
    const std::int32_t stream_id = step.header->stream_id;
    switch (stream_states_.Judge(step.header->type, stream_id, HeldState(stream_id))) {
      case FrameVerdict::kPass: break;
      case FrameVerdict::kResetStream:
        if (!ResetBeforeNextFrame(stream_id, NGHTTP2_STREAM_CLOSED)) return;
        break;  // the frame now meets a stream the service reset: nghttp2 drops it
      case FrameVerdict::kStreamClosed: return Terminate(NGHTTP2_STREAM_CLOSED);
      case FrameVerdict::kProtocolError: return Terminate(NGHTTP2_PROTOCOL_ERROR);
    }
  }
  Feed(data + fed, size - fed);
}

HeldStream Http2Connection::HeldState(std::int32_t stream_id) {
  if (nghttp2_session_find_stream(session_, stream_id) == nullptr) return HeldStream::kNone;
  return nghttp2_session_get_stream_remote_close(session_, stream_id) == 1 ? HeldStream::kHalfClosedRemote
                                                                          : HeldStream::kOpen;
}

// Resets a stream before the client's next octets reach nghttp2, which
// forgets the stream only once the RST_STREAM is produced: the frames queued
// ahead of it are taken out now, to go first when the socket is free. They
// are control frames and response heads (nghttp2 sends DATA after them), and
// what a client that does not read lets gather here is bounded: past the
// bound the connection ends instead, as RFC 9113 allows for any stream
// error. False when the connection ends.
bool Http2Connection::ResetBeforeNextFrame(std::int32_t stream_id, std::uint32_t error_code) {
  if (early_output_.size() > kMaxEarlyOutput) {
    Terminate(error_code);
    return false;
  }
  if (const int rv = ResetStream(stream_id, error_code)) {
    Fail(rv);
    return false;
  }
  while (nghttp2_session_find_stream(session_, stream_id) != nullptr) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Fail(static_cast<int>(n));
      return false;
    }
    if (n == 0) {  // not expected: nothing holds a RST_STREAM back
      Terminate(error_code);
      return false;
    }
    early_output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// False once the connection is ending: the client's octets are dropped then.
bool Http2Connection::Feed(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::kOpen) return false;
  if (size == 0) return true;
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) Fail(static_cast<int>(rv));
  Account();
  return state_ == State::kOpen;
}

// Waits for the client's octets without a buffer of its own, so a
// connection holds no read buffer while it waits; what has come is then read
// into the I/O thread's buffer and handed to nghttp2, which keeps what it
// needs of it before Receive returns.
void Http2Connection::DoRead() {
  if (state_ == State::kClosed) return;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_allocator(ExactSizeAllocator<void>(),
                                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                                            if (ec) return self->Close();
                                            self->ReadNow();
                                          })));
}

void Http2Connection::ReadNow() {
  if (state_ == State::kClosed) return;
  // Ended by the registry to make room (or for a descriptor): what the
  // client still sends is not taken in, and a GOAWAY goes first.
  if (registration_.ending()) return EndForRoom();
  thread_local std::array<std::uint8_t, 16384> buffer;
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return DoRead();
  if (ec) return Close();  // the client is gone, or has closed after our GOAWAY
  registration_.NoteArrival();
  Receive(buffer.data(), n);
  DoWrite();
  DoRead();
}

// Pulls everything nghttp2 wants to send into one buffer and keeps one
// write outstanding at a time.
void Http2Connection::DoWrite() {
  if (writing_ || state_ == State::kClosed) return;
  write_buffer_.clear();
  if (!early_output_.empty()) {
    write_buffer_ += early_output_;
    std::string().swap(early_output_);
  }
  while (session_ != nullptr && write_buffer_.size() < kMaxWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      // The session cannot go on producing frames: what it produced goes
      // out, then a GOAWAY of our own.
      state_ = State::kEnding;
      raw_goaway_ = GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), GoawayCodeFor(static_cast<int>(n)));
      DeleteSession();
      break;
    }
    if (n == 0) break;
    write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  write_buffer_ += std::exchange(raw_goaway_, std::string());
  if (write_buffer_.empty()) {
    // Nothing more to say: nghttp2 has ended the session (a GOAWAY of its
    // own is out) or both sides are done with it.
    if (state_ == State::kOpen && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      state_ = State::kEnding;
    }
    if (state_ == State::kEnding) FinishSending();
    // Ended by the registry: the GOAWAY is out, and the descriptor goes now.
    if (state_ == State::kEnding && registration_.ending()) Close();
    Account();
    return;
  }
  writing_ = true;
  Account();
  asio::async_write(socket_, asio::buffer(write_buffer_), NoteWriteProgress{&registration_},
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->Close();
                      self->DoWrite();
                    }));
}

int Http2Connection::OnBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (streams_.size() >= kMaxOpenStreams) {
    // Not recorded: its header fields, body and close pass by unseen.
    return CallbackResult(ResetStream(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM));
  }
  registration_.NoteProgress();
  auto stream = std::make_shared<Stream>();
  stream->id = frame->hd.stream_id;
  // nghttp2 accepts a new stream only with a higher id than any before.
  streams_.insert(StreamPosition(stream->id), std::move(stream));
  return 0;
}

int Http2Connection::OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  stream->header_bytes += name.size() + value.size() + kHeaderFieldOverhead;
  if (stream->header_bytes > kMaxRequestHeadBytes) return 0;  // answered 431 once the list ends
  if (name == ":method") stream->method = value;
  else if (name == ":path") stream->path = value;
  else if (name == "content-type" && !stream->content_type) stream->content_type.emplace(value);
  else if (name == "expect" && beast::iequals(value, "100-continue")) stream->expects_continue = true;
  else if (name == ":authority") stream->source.SetAuthority(value);
  else stream->source.AddField(name, value);
  return 0;
}

// Body octets are kept only when the start route has taken the body and is
// still collecting it; any other body is dropped as it comes, and its
// window given back at once.
int Http2Connection::OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  registration_.NoteProgress();
  auto stream = FindStream(stream_id);
  if (!stream || stream->body_use != Stream::Body::kCollect || stream->answered) {
    return CallbackResult(Acknowledge(stream_id, length));
  }
  if (!stream->body.Append(std::string_view(reinterpret_cast<const char*>(data), length))) {
    // Past the bound: 413 at once, and the rest is dropped.
    int rv = Acknowledge(stream_id, length);
    if (rv == 0) rv = FinishStart(stream);
    return CallbackResult(rv);
  }
  return CallbackResult(HoldBody(*stream, length));
}

int Http2Connection::OnFrameReceived(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = FindStream(frame->hd.stream_id);
  if (!stream) return 0;
  const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends_stream) stream->body_complete = true;  // the last DATA frame, or trailers
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    return CallbackResult(RouteStream(stream));
  }
  if (ends_stream && stream->body_use == Stream::Body::kCollect && !stream->answered) {
    return CallbackResult(FinishStart(stream));
  }
  return 0;
}

// Frames the client sent before it saw one of the service's resets are
// ignored when they come.
int Http2Connection::OnFrameSent(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) stream_states_.OnResetSent(frame->hd.stream_id);
  return 0;
}

int Http2Connection::OnStreamClose(std::int32_t stream_id) {
  auto stream = FindStream(stream_id);
  if (!stream) return 0;
  const int rv = ReleaseBody(*stream);
  stream->gone.store(true, std::memory_order_relaxed);
  streams_.erase(StreamPosition(stream_id));
  return CallbackResult(rv);
}

// Answers a header list past the head bound with 431 and refuses a request
// that no local program sent (the body of either is dropped), then routes
// the request on its head, as HTTP/1 does, on this I/O thread: an
// answer that needs no body goes out at once, even before the body ends,
// and the body is then dropped; blocking work goes to the blocking threads;
// a body the start route takes is collected first.
int Http2Connection::RouteStream(const std::shared_ptr<Stream>& stream) {
  // Ended to make room, or no room until connections chosen to end are
  // gone: nothing more is taken on (the client may send the request again).
  if (registration_.ending() || context_.connections.over_ceiling()) {
    stream->answered = true;
    stream->body_use = Stream::Body::kIgnore;
    return ResetStream(stream->id, NGHTTP2_REFUSED_STREAM);
  }
  // The head's copies serve routing alone: a stream that waits for its
  // answer, or for its client to read it, keeps none of them.
  const std::string method = std::exchange(stream->method, std::string());
  const std::string path = std::exchange(stream->path, std::string());
  const std::optional<std::string> content_type = std::exchange(stream->content_type, std::nullopt);
  const api::RequestSource source = std::exchange(stream->source, api::RequestSource());
  stream->head_method = method == "HEAD";
  // A header list past the head bound: the HTTP server's own 431, on this
  // stream alone. A body the client still sends is dropped as it comes.
  if (stream->header_bytes > kMaxRequestHeadBytes) {
    stream->body_use = Stream::Body::kIgnore;
    return SubmitResponse(stream, Response{431, "", ""});
  }
  switch (JudgeRequestSource(path, source)) {
    case api::SourceVerdict::kLocal: break;
    case api::SourceVerdict::kAmbiguousHost:
      stream->body_use = Stream::Body::kIgnore;
      return SubmitResponse(stream, Response{400, "", ""});
    case api::SourceVerdict::kNotLocal:
      stream->body_use = Stream::Body::kIgnore;
      return SubmitResponse(stream, api::NotLocalResponse());
  }
  api::RequestHead head{method, path, std::nullopt};
  if (content_type) head.content_type = *content_type;
  api::HeadRoute routed = api::RouteHead(head, context_.handlers);
  if (auto* response = std::get_if<Response>(&routed)) {
    stream->body_use = Stream::Body::kIgnore;
    return SubmitResponse(stream, std::move(*response));
  }
  if (auto* work = std::get_if<api::BlockingWork>(&routed)) {
    stream->body_use = Stream::Body::kIgnore;
    RunBlockingThenSubmit(stream, std::move(*work));
    return 0;
  }
  stream->body_use = Stream::Body::kCollect;
  if (stream->body_complete) return FinishStart(stream);
  if (ShouldSendContinue(stream->expects_continue, stream->body_complete)) {
    const nghttp2_nv status = Header(":status", "100");
    if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream->id, nullptr, &status, 1, nullptr) < 0) {
      return ResetStream(stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  return 0;
}

// The start route has its whole body, or the body has outgrown the bound.
int Http2Connection::FinishStart(const std::shared_ptr<Stream>& stream) {
  auto routed = api::RouteStartBody(stream->body.Take(), context_.handlers);
  if (auto* response = std::get_if<Response>(&routed)) return SubmitResponse(stream, std::move(*response));
  RunBlockingThenSubmit(stream, std::get<api::BlockingWork>(std::move(routed)));
  return 0;
}

void Http2Connection::RunBlockingThenSubmit(const std::shared_ptr<Stream>& stream, api::BlockingWork work) {
  stream->answered = true;
  stream->working = true;
  Account();
  RunBlocking(context_.lanes, std::move(work), strand_,
              [stream] { return stream->gone.load(std::memory_order_relaxed); },
              [self = shared_from_this(), stream](Response response) {
                stream->working = false;
                if (const int rv = self->SubmitResponse(stream, std::move(response))) self->Fail(rv);
                self->DoWrite();
              });
}

int Http2Connection::SubmitResponse(const std::shared_ptr<Stream>& stream, Response response) {
  stream->answered = true;
  if (state_ != State::kOpen || FindStream(stream->id) != stream) return 0;  // the client reset the stream meanwhile
  registration_.NoteProgress();  // the answer starts
  // The request is answered: its body no longer counts against the connection.
  if (const int rv = ReleaseBody(*stream)) return rv;
  stream->response = std::move(response);
  if (stream->response.shared_body) {
    stream->shared_charge = SharedCharge(&context_.connections, stream->response.shared_body.get(),
                                         stream->response.shared_body->capacity());
  }
  Account();  // charged as soon as it is held, before the next request of the same read
  const std::string_view body = stream->response.Body();
  const bool has_body = !stream->head_method && !body.empty();
  const std::string status = std::to_string(stream->response.status);
  const std::string content_length = std::to_string(body.size());
  nghttp2_nv headers[4];
  std::size_t count = 0;
  headers[count++] = Header(":status", status);
  ForEachResponseField(stream->response, content_length,
                       [&](std::string_view name, std::string_view value) { headers[count++] = Header(name, value); });

  nghttp2_data_provider provider{};
  provider.read_callback = ReadResponseBodyCallback;
  // nghttp2 copies the header fields; the body is read from the stream.
  const int rv = nghttp2_submit_response(session_, stream->id, headers, count, has_body ? &provider : nullptr);
  if (rv == 0) return 0;
  if (nghttp2_is_fatal(rv)) return rv;
  return ResetStream(stream->id, NGHTTP2_INTERNAL_ERROR);
}

// Ends one stream; 0, or the fatal error that ends the connection.
int Http2Connection::ResetStream(std::int32_t stream_id, std::uint32_t error_code) {
  const int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  return nghttp2_is_fatal(rv) ? rv : 0;
}

ssize_t Http2Connection::ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                          std::uint32_t* data_flags) {
  auto stream = FindStream(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Read in place, a shared logs snapshot included: nghttp2 copies only
  // what fits the frame it is making.
  const std::string_view body = stream->response.Body();
  const std::size_t n = std::min(length, body.size() - stream->sent);
  std::memcpy(buffer, body.data() + stream->sent, n);
  stream->sent += n;
  if (n != 0) registration_.NoteProgress();  // the client's window let response bytes go
  if (stream->sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Gives `length` received body octets of the stream back to the client's
// windows (nghttp2 sends WINDOW_UPDATE once enough have come together).
int Http2Connection::Acknowledge(std::int32_t stream_id, std::size_t length) {
  if (length == 0) return 0;
  const int rv = nghttp2_session_consume(session_, stream_id, length);
  return nghttp2_is_fatal(rv) ? rv : 0;
}

// `length` more octets of the stream's body are buffered: acknowledged at
// once within the budget (or for the reserve), held back beyond it.
int Http2Connection::HoldBody(Stream& stream, std::size_t length) {
  stream.held += length;
  if (reserve_ == stream.id) return Acknowledge(stream.id, length);
  const std::size_t room = kHeldBodyBudget - std::min(budget_used_, kHeldBodyBudget);
  const std::size_t now = std::min(length, room);
  budget_used_ += now;
  stream.unacknowledged += length - now;
  held_back_ += length - now;
  if (const int rv = Acknowledge(stream.id, now)) return rv;
  if (stream.unacknowledged == 0) return 0;
  if (const int rv = TryReserve(stream)) return rv;
  return ReopenWindow(stream.id);
}

// See kClosedWindow. `receiving` is the stream whose bytes just came.
int Http2Connection::ReopenWindow(std::int32_t receiving) {
  if (nghttp2_session_get_local_window_size(session_) >= kClosedWindow) return 0;
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (nghttp2_session_get_local_window_size(session_) >= kReopenedWindow) break;
    Stream& victim = **it;
    if (victim.id == receiving || victim.held == 0 || victim.body_use != Stream::Body::kCollect ||
        victim.body_complete || victim.answered) {
      continue;
    }
    victim.answered = true;  // no response: the client sends the request again
    victim.body_use = Stream::Body::kIgnore;
    victim.body = BodyCollector();
    if (const int rv = ResetStream(victim.id, NGHTTP2_REFUSED_STREAM)) return rv;
    if (const int rv = ReleaseBody(victim)) return rv;
  }
  return 0;
}

// Gives the reserve to a stream whose bytes are held back, if none has it,
// or moves it there from its holder while that holder's body then fits in
// the budget together with the others'.
int Http2Connection::TryReserve(Stream& stream) {
  const std::size_t acknowledged = stream.held - stream.unacknowledged;
  std::size_t used = budget_used_ - acknowledged;
  if (reserve_ != 0) {
    auto holder = FindStream(reserve_);
    used += holder ? holder->held : 0;
    if (used > kHeldBodyBudget) return 0;
  }
  budget_used_ = used;
  reserve_ = stream.id;
  const std::size_t waiting = stream.unacknowledged;
  stream.unacknowledged = 0;
  held_back_ -= waiting;
  return Acknowledge(stream.id, waiting);
}

// Acknowledges `length` of the stream's held-back octets within the budget.
int Http2Connection::AcknowledgeHeldBack(Stream& stream, std::size_t length) {
  stream.unacknowledged -= length;
  held_back_ -= length;
  budget_used_ += length;
  return Acknowledge(stream.id, length);
}

// The stream's body is answered or dropped: its octets no longer count, the
// ones still held back are acknowledged, and others waiting get the room.
int Http2Connection::ReleaseBody(Stream& stream) {
  if (stream.held == 0) return 0;
  if (reserve_ == stream.id) {
    reserve_ = 0;
  } else {
    budget_used_ -= stream.held - stream.unacknowledged;
  }
  const std::size_t waiting = stream.unacknowledged;
  held_back_ -= waiting;
  stream.held = 0;
  stream.unacknowledged = 0;
  if (const int rv = Acknowledge(stream.id, waiting)) return rv;
  return Rebalance();
}

// Held-back octets get the budget's room, oldest stream first; the first
// that still waits then takes the reserve if it is free.
int Http2Connection::Rebalance() {
  for (const std::shared_ptr<Stream>& stream : streams_) {
    if (held_back_ == 0) break;
    if (stream->unacknowledged == 0) continue;
    const std::size_t room = kHeldBodyBudget - std::min(budget_used_, kHeldBodyBudget);
    if (const int rv = AcknowledgeHeldBack(*stream, std::min(room, stream->unacknowledged))) return rv;
    if (stream->unacknowledged > 0 && reserve_ == 0) {
      if (const int rv = TryReserve(*stream)) return rv;
    }
  }
  return 0;
}

// A connection error: ends the session with a GOAWAY. nghttp2 has queued
// one for most errors it finds itself; where it has not (too many
// CONTINUATION frames, say), one is queued here with the matching code, or,
// if the session can produce none, written by hand after what it has
// produced. Then everything queued is sent and the connection closed.
void Http2Connection::Fail(int library_error) { Terminate(GoawayCodeFor(library_error)); }

void Http2Connection::Terminate(std::uint32_t error_code) {
  if (state_ != State::kOpen) return;
  state_ = State::kEnding;
  if (nghttp2_session_terminate_session(session_, error_code) != 0) {
    raw_goaway_ = GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), error_code);
    DeleteSession();
  }
}

// Chosen by the registry to end (at the memory ceiling, or out of
// descriptors): the session and its streams are freed at once, a GOAWAY
// (ENHANCE_YOUR_CALM) follows whatever is being written, and a client that
// does not read it within kGoawayGrace is closed on all the same.
void Http2Connection::EndForRoom() {
  if (state_ == State::kClosed || goaway_grace_) return;
  if (state_ == State::kOpen && session_ != nullptr) {
    state_ = State::kEnding;
    raw_goaway_ = GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_ENHANCE_YOUR_CALM);
  }
  // The streams and their responses go now, not once the GOAWAY is out.
  DeleteSession();
  Account();
  goaway_grace_ = std::make_unique<asio::steady_timer>(strand_);
  goaway_grace_->expires_after(kGoawayGrace);
  goaway_grace_->async_wait([self = shared_from_this()](error_code) { self->Close(); });
  DoWrite();
}

void Http2Connection::OnSessionMemory(std::ptrdiff_t bytes) {
  session_bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(session_bytes_) + bytes);
  registration_.SetOwnBytes(sizeof(Http2Connection) + session_bytes_);
}

// What the connection holds for its requests and responses: the streams,
// their bodies as they come, the responses until sent, the bytes being
// written; and whether an answer is being produced or sent.
void Http2Connection::Account() {
  std::size_t held = write_buffer_.capacity() + early_output_.capacity();
  bool working = false;
  bool answering = false;
  for (const auto& stream : streams_) {
    held += sizeof(Stream) + stream->method.capacity() + stream->path.capacity() + stream->body.size() +
            (stream->response.body.size() - std::min(stream->sent, stream->response.body.size()));
    working = working || stream->working;
    answering = answering || (stream->answered && !stream->working);
  }
  registration_.SetPendingBytes(held);
  registration_.SetHandlerRunning(working);
  registration_.SetAnswering(answering);
}

// Everything queued is written: our side is shut, and the client's octets
// are read and dropped until it closes.
void Http2Connection::FinishSending() {
  if (send_shut_) return;
  send_shut_ = true;
  DeleteSession();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Http2Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  DeleteSession();
  if (goaway_grace_) goaway_grace_->cancel();
  registration_.Leave();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Frees the session and the streams; work still running on the blocking
// threads finds the connection no longer open.
void Http2Connection::DeleteSession() {
  if (session_ == nullptr) return;
  nghttp2_session_del(session_);
  session_ = nullptr;
  for (const auto& stream : streams_) stream->gone.store(true, std::memory_order_relaxed);
  streams_.clear();
  reserve_ = 0;
  budget_used_ = 0;
  held_back_ = 0;
}

}  // namespace

void SetHttp2SessionAllocator(nghttp2_mem* allocator) { g_session_allocator = allocator; }

void ServeHttp2(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context,
                ConnectionRegistration registration) {
  auto connection =
      std::make_shared<Http2Connection>(std::move(socket), std::move(buffer), context, std::move(registration));
  // Run starts a write and a read whose completions may run on another
  // worker at once: it runs on the strand too.
  auto& strand = connection->strand();
  asio::dispatch(strand, [connection = std::move(connection)] { connection->Run(); });
}

}  // namespace helper::http
