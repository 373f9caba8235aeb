// What a client may send that moves no request forward. Each connection has
// a budget of such frames, a token bucket refilled at a steady rate: PING,
// SETTINGS, PRIORITY, WINDOW_UPDATE, RST_STREAM, frames of unknown types,
// empty DATA that does not end its stream, CONTINUATION frames that follow a
// fragment far smaller than a frame, and header blocks that decode past the
// request head bound. A client that spends it all is flooding:
// its connection ends with GOAWAY (ENHANCE_YOUR_CALM). The clock is read by
// the caller once per read, never per frame: a frame costs an addition and
// a comparison. Internal to the HTTP/2 parts; one per connection, used on
// its strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "http/request_pipeline.h"
#include "http2/frame_gate.h"

namespace helper::http::http2 {

// The bucket: full, it holds kCalmBurst frames; it refills at
// kCalmFramesPerSecond. Real clients send a handful of such frames a
// second (a SETTINGS acknowledgement, a PING now and then, PRIORITY frames
// as a request starts, window updates answered below); a flooder sends
// hundreds of thousands.
inline constexpr std::uint32_t kCalmBurst = 1000;
inline constexpr std::uint32_t kCalmFramesPerSecond = 100;

// A client that reads a large answer gives back the windows with a
// WINDOW_UPDATE for the stream and one for the connection, at most, per
// DATA frame: each DATA frame sent puts that many frames back in the bucket.
inline constexpr std::uint32_t kWindowUpdatesPerDataFrame = 2;

// A header block is cut into frames as large as the peer allows: a
// CONTINUATION after a fragment of fewer octets than this splits a block
// for no reason, and costs a frame.
inline constexpr std::uint32_t kFullHeaderFragment = 1024;

// A header block decoded past the request head bound (kMaxRequestHeadBytes,
// answered 431) made nghttp2 decode, and check field by field, what no
// request can use: a list the header table repeats in an octet a field is
// some 580 MB from one block of nine frames, a tenth of a second of a
// processor. The first such block on a connection costs nothing (a client
// may misjudge a request once); each later one costs
// kOversizedHeaderBlockFrames, so a client gets three in a row, then one
// every four seconds.
inline constexpr std::uint32_t kOversizedHeaderBlockFrames = 400;

// The client's frames one read hands to the session at most; the rest waits
// for the connection's next turn, after the other connections' (each frame
// of DATA or HEADERS is a pass through nghttp2 of its own).
inline constexpr std::size_t kFramesPerTurn = 256;
// Nor more header octets decoded than this: a header block fragment longer
// than FrameHeaderScanner::kSlicedFragment is handed to nghttp2 256 octets
// at a time, and the turn ends between two slices past it. (A slice of
// one-octet references to a 4,000-octet field decodes to 1 MB, a quarter of
// a millisecond of nghttp2's checks; a request up to the head bound decodes
// in one turn.)
inline constexpr std::size_t kDecodedOctetsPerTurn = 1 << 20;

// nghttp2's own limits, set on every session. CONTINUATION frames after a
// HEADERS frame: a block of nine full frames holds any request under the
// head bound that the header table can shorten. Stream resets: counted
// above too, since past its limit nghttp2 only stops opening streams and
// reads on; its bucket is twice ours, a second line.
inline constexpr std::size_t kMaxContinuations = 8;
inline constexpr std::uint64_t kLibraryResetBurst = 2 * kCalmBurst;
inline constexpr std::uint64_t kLibraryResetsPerSecond = 2 * kCalmFramesPerSecond;

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Full; it counts from the first turn on.
  FrameBudget() = default;

  // A read begins at `now`: the bucket refills for the time since the last.
  void StartTurn(Clock::time_point now) {
    turn_start_ = Nanoseconds(now);
    if (due_ < turn_start_) due_ = turn_start_;
  }

  // A frame from the client, by its header. False once the budget is spent.
  bool OnFrame(const FrameHeader& header) { return Spend(CostOf(header)); }

  // A header field decoded from the current block: its name and value and
  // HTTP/2's 32 octets. False once the budget is spent.
  bool OnDecoded(std::size_t octets) {
    if (block_decoded_ > kMaxRequestHeadBytes) return true;  // charged once per block
    block_decoded_ += octets;
    if (block_decoded_ <= kMaxRequestHeadBytes) return true;
    return std::exchange(oversized_block_seen_, true) ? Spend(kOversizedHeaderBlockFrames) : true;
  }

  // A DATA frame went out: the window updates it calls for are not a flood.
  void OnDataSent() {
    due_ -= kWindowUpdatesPerDataFrame * kInterval;
    if (due_ < turn_start_) due_ = turn_start_;
  }

  bool Spend(std::uint32_t frames) {
    due_ += frames * kInterval;
    return due_ <= turn_start_ + kDepth;
  }

 private:
  static constexpr std::int64_t kInterval = 1'000'000'000 / kCalmFramesPerSecond;  // ns per frame
  static constexpr std::int64_t kDepth = std::int64_t{kCalmBurst} * kInterval;

  static std::int64_t Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::uint32_t CostOf(const FrameHeader& header);

  // When the bucket will be full again (a theoretical arrival time): the
  // budget is spent once it lies more than kDepth past the turn's start.
  std::int64_t due_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t turn_start_ = due_;
  // The header block being received.
  std::size_t block_decoded_ = 0;
  std::uint32_t last_fragment_ = 0;
  bool oversized_block_seen_ = false;
};

}  // namespace helper::http::http2
