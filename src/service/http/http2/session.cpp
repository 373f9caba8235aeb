#include "http2/session.h"

#include <algorithm>
#include <utility>

#include "http2/settings.h"
#include "platform/service_manager.h"

namespace helper::http::http2 {
namespace {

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

}  // namespace

Session::Session(SessionOwner& owner, const ServerContext& context, ConnectionRegistration& registration,
                 std::size_t own_bytes, nghttp2_mem* allocator)
    : owner_(owner), context_(context), registration_(registration), own_bytes_(own_bytes) {
  registration_.SetOwnBytes(own_bytes_);
  const SessionSetUp& set_up = ServiceSessionSetUp();
  nghttp2_mem counted = CountingAllocator(*this);
  if (nghttp2_session_server_new3(&session_, set_up.callbacks, this, set_up.options,
                                  allocator != nullptr ? allocator : &counted) != 0) {
    platform::FatalError("out of memory");
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) Fail(rv);
  ChargeSessionMemory();
}

Session::~Session() { Delete(); }

// Hands the octets to nghttp2, stopping before each DATA or HEADERS frame
// to judge the state of its stream first: nghttp2 drops frames on streams
// it no longer knows without a callback, DATA among them. What the read
// changed is counted once it is taken in (and before each request, see
// RouteStream), not frame by frame.
std::size_t Session::Receive(const std::uint8_t* data, std::size_t size, FrameBudget::Clock::time_point now) {
  if (ending_) return size;  // the client's octets are dropped
  budget_.StartTurn(now);
  turn_frames_ = 0;
  turn_decoded_ = 0;
  const std::size_t taken = SplitAtFrameHeaders(
      frame_scanner_, data, size, [this](const FrameHeader& header, bool whole) { return Count(header, whole); },
      [this](const std::uint8_t* run, std::size_t n) { return Feed(run, n); },
      [this](const FrameHeader& header) { return Judge(header); },
      [this] { return turn_decoded_ >= kDecodedOctetsPerTurn; });
  ChargeSessionMemory();
  PassOnProgress();
  owner_.Account();
  return taken;
}

// Every frame the client sends, before nghttp2 sees it: its share of the
// turn, and what it costs of the budget. (A turn also ends within a long
// header block fragment once kDecodedOctetsPerTurn are decoded.)
AtHeader Session::Count(const FrameHeader& header, bool whole) {
  if (turn_frames_ == kFramesPerTurn && whole) return AtHeader::kEndTurn;
  ++turn_frames_;
  ++frames_received_;
  if (budget_.OnFrame(header)) return AtHeader::kGo;
  EndFlooded();
  return AtHeader::kStop;
}

// A header field decoded (the callback's): false ends nghttp2's pass at
// once, and the session ends once it has returned.
bool Session::ChargeDecoded(std::size_t octets) {
  turn_decoded_ += octets + kHeaderFieldOverhead;
  if (budget_.OnDecoded(octets + kHeaderFieldOverhead)) return true;
  flood_seen_ = true;
  return false;
}

// What is queued goes with the session; a GOAWAY of our own is all that is
// left to send, and the connection reads no more.
void Session::EndFlooded() {
  if (session_ == nullptr) return;
  flooded_ = true;
  ending_ = true;
  EndWithRawGoaway(NGHTTP2_ENHANCE_YOUR_CALM);
}

// False once the session is ending: the client's octets are dropped then.
bool Session::Feed(const std::uint8_t* data, std::size_t size) {
  if (ending_) return false;
  if (size == 0) return true;
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (flood_seen_) EndFlooded();
  else if (rv < 0) Fail(static_cast<int>(rv));
  return !ending_;
}

bool Session::Judge(const FrameHeader& header) {
  const std::int32_t stream_id = header.stream_id;
  switch (stream_states_.Judge(header.type, stream_id, InSession(stream_id))) {
    case FrameVerdict::kPass: return true;
    // The frame then meets a stream the service reset: nghttp2 drops it.
    case FrameVerdict::kResetStream: return ResetBeforeNextFrame(stream_id, NGHTTP2_STREAM_CLOSED);
    case FrameVerdict::kStreamClosed: Terminate(NGHTTP2_STREAM_CLOSED); return false;
    case FrameVerdict::kProtocolError: Terminate(NGHTTP2_PROTOCOL_ERROR); return false;
  }
  return false;
}

StreamInSession Session::InSession(std::int32_t stream_id) {
  if (nghttp2_session_find_stream(session_, stream_id) == nullptr) return StreamInSession::kNone;
  return nghttp2_session_get_stream_remote_close(session_, stream_id) == 1 ? StreamInSession::kHalfClosedRemote
                                                                           : StreamInSession::kOpen;
}

// Resets a stream before the client's next octets reach nghttp2, which
// forgets the stream only once the RST_STREAM is produced: the frames queued
// ahead of it are taken out now, to go first when the socket is free. They
// are control frames and response heads (nghttp2 sends DATA after them), and
// what a client that does not read lets gather here is bounded: past the
// bound the connection ends instead, as RFC 9113 allows for any stream
// error. False when the session ends.
bool Session::ResetBeforeNextFrame(std::int32_t stream_id, std::uint32_t error_code) {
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

void Session::Produce(std::string& out, std::size_t max) {
  if (!early_output_.empty()) {
    out += early_output_;
    std::string().swap(early_output_);
  }
  while (session_ != nullptr && out.size() < max) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      // The session cannot go on producing frames: what it produced goes
      // out, then a GOAWAY of our own.
      EndWithRawGoaway(GoawayCodeFor(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  out += std::exchange(raw_goaway_, std::string());
  ChargeSessionMemory();
  PassOnProgress();
}

// A connection error. nghttp2 has queued a GOAWAY for most errors it finds
// itself; where it has not (too many CONTINUATION frames, say), one is
// queued here with the matching code.
void Session::Fail(int library_error) { Terminate(GoawayCodeFor(library_error)); }

void Session::Terminate(std::uint32_t error_code) {
  if (ending_) return;
  ending_ = true;
  if (nghttp2_session_terminate_session(session_, error_code) != 0) EndWithRawGoaway(error_code);
}

void Session::EndWithRawGoaway(std::uint32_t error_code) {
  raw_goaway_ = GoawayFrame(nghttp2_session_get_last_proc_stream_id(session_), error_code);
  Delete();
}

void Session::AbandonForRoom() {
  if (!ending_) EndWithRawGoaway(NGHTTP2_ENHANCE_YOUR_CALM);
  Delete();
}

void Session::Delete() {
  ending_ = true;
  if (session_ == nullptr) return;
  nghttp2_session_del(session_);
  session_ = nullptr;
  for (const auto& stream : streams_) Abandon(*stream);
  streams_.clear();
  stream_bytes_ = 0;
  unsent_shared_ = 0;
  in_phase_ = {};
  bodies_.Clear();
  ChargeSessionMemory();
}

bool Session::finished() const {
  return session_ != nullptr && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

StreamsSummary Session::Summarize() const {
  StreamsSummary summary;
  summary.bytes = early_output_.capacity() + (session_bytes_ - FixedSessionBytes()) + stream_bytes_;
  summary.unsent_shared = unsent_shared_;
  summary.answering = in_phase_[static_cast<std::size_t>(StreamPhase::kAnswering)] != 0;
  // Work holds bytes only while it runs or waits; it may free them on a
  // blocking thread at any moment, so they are read, not kept.
  if (in_phase_[static_cast<std::size_t>(StreamPhase::kWorking)] != 0) {
    for (const auto& stream : streams_) summary.bytes += stream->work ? stream->work->held_bytes() : 0;
  }
  return summary;
}

StreamsSummary Session::Recount() const {
  StreamsSummary summary;
  summary.bytes = early_output_.capacity() + (session_bytes_ - FixedSessionBytes());
  for (const auto& stream : streams_) {
    summary.bytes += HeldBytes(*stream) + (stream->work ? stream->work->held_bytes() : 0);
    summary.unsent_shared += UnsentShared(*stream);
    summary.answering = summary.answering || stream->phase == StreamPhase::kAnswering;
  }
  return summary;
}

// EnterPhase for a stream of this session, counted by phase.
void Session::EnterCounted(Stream& stream, StreamPhase next) {
  --in_phase_[static_cast<std::size_t>(stream.phase)];
  EnterPhase(stream, next);
  ++in_phase_[static_cast<std::size_t>(next)];
}

// The stream leaves the session: nothing of it is counted any more.
void Session::ForgetStream(Stream& stream) {
  stream_bytes_ -= std::exchange(stream.charged, 0);
  unsent_shared_ -= std::exchange(stream.charged_shared, 0);
  --in_phase_[static_cast<std::size_t>(stream.phase)];
}

void Session::OnSessionMemory(std::ptrdiff_t bytes) {
  session_bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(session_bytes_) + bytes);
}

// What nghttp2 keeps outside a header block under way is the session's own.
void Session::ChargeSessionMemory() {
  const std::size_t fixed = FixedSessionBytes();
  if (fixed == charged_session_bytes_) return;
  charged_session_bytes_ = fixed;
  registration_.SetOwnBytes(own_bytes_ + fixed);
}

void Session::BeginHeaderBlock(std::int32_t stream_id) {
  header_block_stream_ = stream_id;
  header_block_base_ = session_bytes_;
}

// The owner counts the block's bytes as the session's again on its next
// Account (before the request is routed, and after each read).
void Session::EndHeaderBlock(std::int32_t stream_id) {
  if (header_block_stream_ != stream_id) return;
  header_block_stream_ = 0;
  ChargeSessionMemory();
}

void Session::PassOnProgress() {
  if (std::exchange(answered_, false)) registration_.NoteProgress();
}

}  // namespace helper::http::http2
