// The frame gate: the client's octets are cut at the frame headers, and
// DATA and HEADERS frames are judged before nghttp2 sees them, by the states
// of a connection's client streams, told apart after nghttp2 has
// forgotten them: closed streams are not kept, so a frame on one would pass
// unseen. Stream identifiers only grow, so the highest one opened tells idle
// streams from the rest; the streams the service reset itself, and the
// identifiers the client skipped, are kept in bounded lists. Internal to the
// HTTP layer; one per connection, used on its strand only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace helper::http::http2 {

// The header of one HTTP/2 frame.
struct FrameHeader {
  std::uint32_t length = 0;  // of the payload
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream_id = 0;
};

// Finds the frame headers in the octets a server connection receives, the
// 24-octet client preface first, across reads of any size.
class FrameHeaderScanner {
 public:
  static constexpr std::size_t kHeaderOctets = 9;

  struct Step {
    std::size_t taken = 0;              // octets of the input passed over
    std::optional<FrameHeader> header;  // when the last one taken ends a header
  };

  // Passes over `size` octets of `data`, stopping just after the next frame
  // header that completes in them.
  Step Scan(const std::uint8_t* data, std::size_t size);
  // Right after a Step that ended a header lying wholly in its input: the
  // header is to be scanned again from its first octet.
  void Unscan() { payload_left_ = 0; }

  // What is left of the payload of a header block's frame (HEADERS or
  // CONTINUATION) longer than kSlicedFragment: such a payload is passed on
  // in slices (Skip), and a turn may end between two. Zero otherwise.
  static constexpr std::uint32_t kSlicedFragment = 256;
  std::uint32_t SlicedPayloadLeft() const { return sliced_ ? payload_left_ : 0; }
  void Skip(std::uint32_t n) { payload_left_ -= n; }

 private:
  static constexpr std::size_t kPrefaceOctets = 24;

  std::size_t preface_left_ = kPrefaceOctets;
  std::uint32_t payload_left_ = 0;
  bool sliced_ = false;  // the payload being scanned is a long header block fragment
  std::uint8_t header_[kHeaderOctets] = {};
  std::uint8_t header_have_ = 0;
};

// What nghttp2 still knows of a stream.
enum class StreamInSession {
  kNone,              // idle, closed, or never used
  kOpen,              // open, or half-closed (local): the client may still send
  kHalfClosedRemote,  // the client has ended its side; the answer is not finished
};

inline constexpr std::uint8_t kDataFrame = 0x0;
inline constexpr std::uint8_t kHeadersFrame = 0x1;
inline constexpr std::uint8_t kContinuationFrame = 0x9;

// What becomes of a DATA or HEADERS frame, decided before nghttp2 sees it.
enum class FrameVerdict {
  kPass,           // nghttp2 takes it: an idle or open stream, or one to ignore
  kResetStream,    // a stream error STREAM_CLOSED: the client had ended the stream
  kStreamClosed,   // a connection error STREAM_CLOSED: the stream is closed
  kProtocolError,  // a connection error PROTOCOL_ERROR: HEADERS open a lower identifier
};

class StreamStates {
 public:
  // Resets sent by the service that are remembered one by one; one that
  // leaves the list raises the watermark below which frames are ignored.
  static constexpr std::size_t kRecordedResets = 512;
  // Ranges of identifiers that the client skipped; the oldest leaves the
  // list when it is full, and raises the watermark.
  static constexpr std::size_t kSkippedRanges = 64;

  // A DATA or HEADERS frame on `stream_id`, which nghttp2 knows as `in_session`.
  // HEADERS that open a new stream are recorded.
  FrameVerdict Judge(std::uint8_t frame_type, std::int32_t stream_id, StreamInSession in_session);

  // The service has sent RST_STREAM on `stream_id`: frames the client had
  // already sent on it are still on their way, and are ignored.
  void OnResetSent(std::int32_t stream_id);

 private:
  // Kept only once the client skips an identifier or the service resets a
  // stream, so that a connection that does neither holds no list.
  struct Lists {
    std::vector<std::int32_t> resets;  // a ring once kRecordedResets are in
    std::size_t next_reset = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> skipped;  // [first, last], oldest first
  };

  Lists& lists();
  bool WasReset(std::int32_t stream_id) const;
  bool WasSkipped(std::int32_t stream_id) const;
  void Raise(std::int32_t stream_id) { watermark_ = std::max(watermark_, stream_id); }

  std::int32_t highest_opened_ = 0;
  // Frames on closed streams at or below this identifier are ignored: what
  // the lists would tell about them is gone.
  std::int32_t watermark_ = 0;
  std::unique_ptr<Lists> lists_;
};

// What becomes of the input at a frame header, before its frame is fed.
enum class AtHeader {
  kGo,       // on
  kEndTurn,  // the frame waits for the next turn: what comes before it is fed
  kStop,     // the session has ended: the rest is dropped
};

// Hands `data` on in runs that stop before each DATA or HEADERS frame
// header, so that its stream's state is as the client's earlier frames left
// it when the frame is judged: `feed(octets, size)` passes a run on, then
// `judge(header)` decides on the frame that follows. Either returns false to
// stop, and the rest is not passed on. Every frame header is shown to
// `count(header, whole)` (`whole`: the header lies in `data`, so the input
// can be cut just before it), after what comes before a DATA or HEADERS
// frame is passed on (the header block before it is decoded by then). A header begun in an earlier call began after
// what that call passed on. Returns the octets taken: all of them, unless a
// turn ended before a frame header.
template <typename Count, typename Feed, typename Judge, typename TurnOver>
std::size_t SplitAtFrameHeaders(FrameHeaderScanner& scanner, const std::uint8_t* data, std::size_t size,
                                Count&& count, Feed&& feed, Judge&& judge, TurnOver&& turn_over) {
  std::size_t fed = 0;
  std::size_t scanned = 0;
  while (scanned < size) {
    if (const std::uint32_t left = scanner.SlicedPayloadLeft(); left != 0) {
      const auto n = static_cast<std::uint32_t>(
          std::min<std::size_t>({left, FrameHeaderScanner::kSlicedFragment, size - scanned}));
      scanner.Skip(n);
      scanned += n;
      if (!feed(data + fed, scanned - fed)) return size;
      fed = scanned;
      if (scanned < size && turn_over()) return scanned;
      continue;
    }
    const FrameHeaderScanner::Step step = scanner.Scan(data + scanned, size - scanned);
    scanned += step.taken;
    if (!step.header) continue;
    constexpr std::size_t kHeader = FrameHeaderScanner::kHeaderOctets;
    // A header that began in an earlier call is the first one completed here.
    const bool whole = scanned >= kHeader;
    const std::size_t header_start = whole ? scanned - kHeader : 0;
    const bool judged = step.header->type == kDataFrame || step.header->type == kHeadersFrame;
    if (judged) {
      if (!feed(data + fed, header_start - fed)) return size;
      fed = header_start;
    }
    switch (count(*step.header, whole)) {
      case AtHeader::kGo: break;
      case AtHeader::kEndTurn:
        scanner.Unscan();
        if (!feed(data + fed, header_start - fed)) return size;
        return header_start;
      case AtHeader::kStop: return size;
    }
    if (judged && !judge(*step.header)) return size;
  }
  feed(data + fed, size - fed);
  return size;
}

}  // namespace helper::http::http2
