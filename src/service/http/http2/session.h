// nghttp2's server session with no I/O: octets from the client in, frames
// to send out. It keeps the streams, the frame gate in front of nghttp2 and
// the ledger of held bodies, and answers requests through the request
// pipeline. Its connection (or the fuzz target) moves the octets and runs
// the blocking work. Internal to the HTTP/2 parts; used on one strand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/connection_registry.h"
#include "http/request_pipeline.h"
#include "http2/frame_budget.h"
#include "http2/frame_gate.h"
#include "http2/held_bodies.h"
#include "http2/stream.h"

namespace helper::http::http2 {

// What the session needs of whoever carries it.
class SessionOwner {
 public:
  // Runs `work` on the blocking threads, then hands its response to
  // Session::Answer on the session's strand.
  virtual void StartBlockingWork(std::shared_ptr<Stream> stream, api::BlockingWork work) = 0;
  // What the session keeps changed: count it now, before the next request
  // of the same read.
  virtual void Account() = 0;

 protected:
  ~SessionOwner() = default;
};

// What the streams keep, all together, and what they are doing.
struct StreamsSummary {
  std::size_t bytes = 0;
  std::size_t unsent_shared = 0;  // the unsent part of shared bodies (counted once, elsewhere)
  bool answering = false;  // a stream's response is being sent
  bool operator==(const StreamsSummary&) const = default;
};

class Session {
 public:
  // `own_bytes` is what the carrier takes besides the session; nghttp2's
  // memory is added to it (through `allocator` when given, else counted
  // here). Sends the service's SETTINGS.
  Session(SessionOwner& owner, const ServerContext& context, ConnectionRegistration& registration,
          std::size_t own_bytes, nghttp2_mem* allocator = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Octets from the client, read at `now`, judged at the frame gate and
  // handed to nghttp2, at most kFramesPerTurn frames of them: returns the
  // octets taken, and the rest is to be handed back on the next turn.
  std::size_t Receive(const std::uint8_t* data, std::size_t size, FrameBudget::Clock::time_point now);
  // Appends what there is to send, up to about `max` octets, to `out`.
  void Produce(std::string& out, std::size_t max);
  // The response of a stream's blocking work.
  void Answer(const std::shared_ptr<Stream>& stream, api::Response response);

  // Ends the session with a GOAWAY carrying `error_code`; what is queued
  // is still produced, the GOAWAY last, and no more input is taken.
  void Terminate(std::uint32_t error_code);
  // Ends it at once: the streams and their responses go now, and only a
  // GOAWAY (ENHANCE_YOUR_CALM) is left to produce, unless it was already
  // ending.
  void AbandonForRoom();
  // Frees nghttp2's session and every stream; work still running on the
  // blocking threads finds its stream gone.
  void Delete();

  // No more input is taken: a GOAWAY is produced or out.
  bool ending() const { return ending_; }
  // Ended for spending its budget of frames that carry no request
  // progress: only a GOAWAY (ENHANCE_YOUR_CALM) is left to produce.
  bool flooded() const { return flooded_; }
  // Frames received (every header the gate saw) and sent by nghttp2.
  std::uint64_t frames_received() const { return frames_received_; }
  std::uint64_t frames_sent() const { return frames_sent_; }
  // Neither side has more to say.
  bool finished() const;
  StreamsSummary Summarize() const;
  // The same, summed over every stream from what each holds now: what
  // Summarize must always agree with (the fuzz target checks it).
  StreamsSummary Recount() const;

  // nghttp2's callbacks, forwarded by the free functions of
  // session_callbacks.cpp. Each returns 0 or an nghttp2 error.
  int OnBeginHeaders(const nghttp2_frame* frame);
  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int OnFrameReceived(const nghttp2_frame* frame);
  int OnDataChunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int OnStreamClose(std::int32_t stream_id);
  int OnFrameSent(const nghttp2_frame* frame);
  ssize_t ReadResponseBody(std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* data_flags);
  void OnSessionMemory(std::ptrdiff_t bytes);

  // A header block the client has begun and not ended (a HEADERS frame
  // without END_HEADERS, and its CONTINUATIONs): what nghttp2 takes for it
  // meanwhile is that request's, charged as pending, not as the session's
  // fixed cost.
  void BeginHeaderBlock(std::int32_t stream_id);
  void EndHeaderBlock(std::int32_t stream_id);

 private:
  // Here, so that each part's lookups are inlined: a few per request. A
  // lookup lends the stream, without a reference of its own to count.
  std::vector<std::shared_ptr<Stream>>::iterator StreamPosition(std::int32_t stream_id) {
    return std::lower_bound(streams_.begin(), streams_.end(), stream_id,
                            [](const std::shared_ptr<Stream>& stream, std::int32_t id) { return stream->id < id; });
  }
  Stream* FindStream(std::int32_t stream_id) {
    auto it = StreamPosition(stream_id);
    return it == streams_.end() || (*it)->id != stream_id ? nullptr : it->get();
  }

  // What the streams hold, kept as it changes rather than summed over every
  // stream each time it is asked for: Recharge wherever what a stream holds
  // changes (the rest in session.cpp).
  void Recharge(Stream& stream) {
    const std::size_t held = HeldBytes(stream);
    stream_bytes_ = stream_bytes_ - stream.charged + held;
    stream.charged = held;
    const std::size_t shared = UnsentShared(stream);
    unsent_shared_ = unsent_shared_ - stream.charged_shared + shared;
    stream.charged_shared = shared;
  }
  void EnterCounted(Stream& stream, StreamPhase next);
  void ForgetStream(Stream& stream);
  // nghttp2's memory and the requests answered, passed on to the
  // registration once per read or write (and before a request is taken
  // on), not at every allocation or stream.
  void ChargeSessionMemory();
  void NoteAnswered() { answered_ = true; }
  void PassOnProgress();

  // The frame gate (session.cpp).
  AtHeader Count(const FrameHeader& header, bool whole);
  bool ChargeDecoded(std::size_t octets);
  void EndFlooded();
  bool Feed(const std::uint8_t* data, std::size_t size);
  bool Judge(const FrameHeader& header);
  StreamInSession InSession(std::int32_t stream_id);
  bool ResetBeforeNextFrame(std::int32_t stream_id, std::uint32_t error_code);
  void Fail(int library_error);
  void EndWithRawGoaway(std::uint32_t error_code);

  // The requests (requests.cpp).
  int RouteStream(Stream& stream);
  int FinishStart(Stream& stream);
  int StartWork(Stream& stream, api::BlockingWork work);
  int SubmitResponse(Stream& stream, api::Response response);
  int Refuse(Stream& stream);
  int ResetStream(std::int32_t stream_id, std::uint32_t error_code);

  // The held bodies' flow control (body_flow.cpp).
  int HoldBody(Stream& stream, std::size_t length);
  int ReleaseBody(std::int32_t stream_id);
  int ReopenWindow(std::int32_t receiving);
  int Apply(HeldBodies::Actions actions);
  int Acknowledge(std::int32_t stream_id, std::size_t length);

  SessionOwner& owner_;
  const ServerContext& context_;
  ConnectionRegistration& registration_;
  const std::size_t own_bytes_;
  nghttp2_session* session_ = nullptr;  // null only once ending
  bool ending_ = false;
  bool flooded_ = false;
  bool flood_seen_ = false;  // in a callback: the session ends once nghttp2 returns
  // The open streams, by increasing id (at most kMaxOpenStreams): a vector
  // whose room is reused from stream to stream, where a map would allocate
  // a node for each.
  std::vector<std::shared_ptr<Stream>> streams_;
  HeldBodies bodies_;
  FrameHeaderScanner frame_scanner_;
  StreamStates stream_states_;
  FrameBudget budget_;
  std::size_t turn_frames_ = 0;
  std::size_t turn_decoded_ = 0;
  std::uint64_t frames_received_ = 0;
  std::uint64_t frames_sent_ = 0;
  std::string early_output_;  // produced ahead of a reset, to go first (ResetBeforeNextFrame)
  std::string raw_goaway_;    // to go after what nghttp2 produced, when it cannot produce one
  std::size_t session_bytes_ = 0;  // what nghttp2 keeps for the session
  std::size_t charged_session_bytes_ = 0;  // what the registration was told of FixedSessionBytes()
  bool answered_ = false;                  // a request was answered since the registration was told
  std::size_t stream_bytes_ = 0;           // the sum of the open streams' `charged`
  std::size_t unsent_shared_ = 0;          // the sum of the open streams' `charged_shared`
  std::array<std::uint16_t, kStreamPhases> in_phase_{};  // open streams by phase (kMaxOpenStreams at most)
  // The header block under way, if any, and what nghttp2 kept before it.
  std::int32_t header_block_stream_ = 0;
  std::size_t header_block_base_ = 0;
  std::size_t FixedSessionBytes() const {
    return header_block_stream_ != 0 ? std::min(session_bytes_, header_block_base_) : session_bytes_;
  }
};

// nghttp2's callbacks and options for the service's sessions
// (session_callbacks.cpp), and the counting allocator that charges what
// nghttp2 keeps to its connection.
struct SessionSetUp {
  nghttp2_session_callbacks* callbacks;
  nghttp2_option* options;
};
const SessionSetUp& ServiceSessionSetUp();
nghttp2_mem CountingAllocator(Session& session);

// Reads a response body for nghttp2 (Session::ReadResponseBody).
ssize_t ReadResponseBodyCallback(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data);

// What a callback gives back to nghttp2 for an error of ours.
inline int CallbackResult(int rv) { return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE; }

// A header field for nghttp2, pointing at `name` and `value`.
nghttp2_nv Header(std::string_view name, std::string_view value);

}  // namespace helper::http::http2
