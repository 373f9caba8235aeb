// nghttp2's callbacks, each forwarded to its Session, and the allocator
// that charges what nghttp2 keeps to its connection.
#include <cstdlib>
#include <cstring>

#include "http2/session.h"
#include "platform/service_manager.h"

namespace helper::http::http2 {
namespace {

Session* Self(void* user_data) { return static_cast<Session*>(user_data); }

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

// malloc and free with the size kept in front of each block.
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

// nghttp2's own flood limits, set rather than left to its defaults
// (frame_budget.h says why each is what it is).
void SetFloodLimits(nghttp2_option* options) {
  nghttp2_option_set_max_continuations(options, kMaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(options, kLibraryResetBurst, kLibraryResetsPerSecond);
}

SessionSetUp MakeSetUp() {
  SessionSetUp set_up{};
  if (nghttp2_session_callbacks_new(&set_up.callbacks) != 0) platform::FatalError("out of memory");
  nghttp2_session_callbacks* callbacks = set_up.callbacks;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeadersCallback);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeaderCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunkRecvCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamCloseCallback);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSendCallback);
  // Closed streams are not kept (nghttp2 would otherwise keep every one
  // for its priority tree while no stream limit is announced), and the
  // windows are given back by the session as it sees fit, not by nghttp2
  // on receipt.
  if (nghttp2_option_new(&set_up.options) != 0) platform::FatalError("out of memory");
  nghttp2_option_set_no_closed_streams(set_up.options, 1);
  nghttp2_option_set_no_auto_window_update(set_up.options, 1);
  SetFloodLimits(set_up.options);
  return set_up;
}

}  // namespace

// Made once and kept for the life of the process: nghttp2 copies what it
// needs of them into each session.
const SessionSetUp& ServiceSessionSetUp() {
  static const SessionSetUp set_up = MakeSetUp();
  return set_up;
}

nghttp2_mem CountingAllocator(Session& session) {
  return nghttp2_mem{&session, CountedMalloc, CountedFree, CountedCalloc, CountedRealloc};
}

ssize_t ReadResponseBodyCallback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return Self(user_data)->ReadResponseBody(stream_id, buffer, length, data_flags);
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace helper::http::http2
