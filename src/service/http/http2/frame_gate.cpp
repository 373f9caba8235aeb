/*
 * Finds frame boundaries in octets that arrive in pieces, and decides from a few remembered stream
 * identifiers what becomes of a DATA or HEADERS frame. Scan keeps its position in member counters,
 * so the preface, a header or a payload may be split between calls. Judge depends on OnResetSent
 * having recorded the service's resets; both bounded lists give up old entries into one shared
 * watermark.
 */
#include "http2/frame_gate.h"

#include <nghttp2/nghttp2.h>

namespace helper::http::http2 {

FrameHeaderScanner::Step FrameHeaderScanner::Scan(const std::uint8_t* data, std::size_t size) {
  Step step;
  while (step.taken < size) {
    const std::size_t left = size - step.taken;
    if (preface_left_ > 0) {
      const std::size_t n = std::min(preface_left_, left);
      preface_left_ -= n;
      step.taken += n;
    } else if (payload_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(payload_left_, left);
      payload_left_ -= static_cast<std::uint32_t>(n);
      step.taken += n;
    } else {
      const std::size_t n = std::min(kHeaderOctets - header_have_, left);
      std::copy_n(data + step.taken, n, header_ + header_have_);
      header_have_ = static_cast<std::uint8_t>(header_have_ + n);
      step.taken += n;
      // The input ended inside the header: with 4 of its 9 octets kept in header_, the next call
      // copies at most 5 more.
      if (header_have_ < kHeaderOctets) break;
      header_have_ = 0;
      FrameHeader header;
      header.length = (std::uint32_t{header_[0]} << 16) | (std::uint32_t{header_[1]} << 8) | header_[2];
      header.type = header_[3];
      header.flags = header_[4];
      header.stream_id = static_cast<std::int32_t>(((std::uint32_t{header_[5]} & 0x7f) << 24) |
                                                   (std::uint32_t{header_[6]} << 16) |
                                                   (std::uint32_t{header_[7]} << 8) | header_[8]);
      // Zero for an empty payload, so the next octet scanned begins another header.
      payload_left_ = header.length;
      sliced_ = (header.type == kHeadersFrame || header.type == kContinuationFrame) && header.length > kSlicedFragment;
      step.header = header;
      break;
    }
  }
  return step;
}

FrameVerdict StreamStates::Judge(std::uint8_t frame_type, std::int32_t stream_id, StreamInSession in_session) {
  // Stream 0 and the server's own (even) identifiers are nghttp2's to judge.
  if (stream_id == 0 || stream_id % 2 == 0) return FrameVerdict::kPass;
  if (in_session == StreamInSession::kOpen) return FrameVerdict::kPass;
  // nghttp2 would end the connection; the stream alone is enough.
  if (in_session == StreamInSession::kHalfClosedRemote) return FrameVerdict::kResetStream;
  if (stream_id > highest_opened_) {
    // Idle: HEADERS open it, and close every lower identifier still idle;
    // DATA nghttp2 refuses itself.
    if (frame_type == NGHTTP2_HEADERS) {
      // Client identifiers are odd: after 5, HEADERS on 11 record the range [7, 9], while HEADERS
      // on 7 skip nothing.
      const std::int32_t first_skipped = highest_opened_ == 0 ? 1 : highest_opened_ + 2;
      if (first_skipped < stream_id) {
        auto& skipped = lists().skipped;
        if (skipped.size() == kSkippedRanges) {
          // Ranges are added in growing order, so the front one is the lowest and raising to its
          // end loses the least.
          Raise(skipped.front().second);
          skipped.erase(skipped.begin());
        }
        skipped.emplace_back(first_skipped, stream_id - 2);
      }
      highest_opened_ = stream_id;
    }
    return FrameVerdict::kPass;
  }
  // Closed, or never used. After the service's own reset, or where the
  // record is gone, the frame is ignored: nghttp2 drops it.
  if (stream_id <= watermark_ || WasReset(stream_id)) return FrameVerdict::kPass;
  // DATA on a skipped identifier falls through to kStreamClosed, as does either frame on a stream
  // that was opened and has since closed.
  if (frame_type == NGHTTP2_HEADERS && WasSkipped(stream_id)) return FrameVerdict::kProtocolError;
  return FrameVerdict::kStreamClosed;
}

void StreamStates::OnResetSent(std::int32_t stream_id) {
  auto& l = lists();
  if (l.resets.size() < kRecordedResets) {
    l.resets.push_back(stream_id);
    return;
  }
  // Once the ring is full, next_reset is its oldest entry: the 513th reset replaces slot 0.
  // Without raising the watermark first, late frames on the forgotten stream could be judged
  // kStreamClosed.
  Raise(l.resets[l.next_reset]);
  l.resets[l.next_reset] = stream_id;
  l.next_reset = (l.next_reset + 1) % kRecordedResets;
}

StreamStates::Lists& StreamStates::lists() {
  if (!lists_) lists_ = std::make_unique<Lists>();
  return *lists_;
}

bool StreamStates::WasReset(std::int32_t stream_id) const {
  return lists_ && std::find(lists_->resets.begin(), lists_->resets.end(), stream_id) != lists_->resets.end();
}

bool StreamStates::WasSkipped(std::int32_t stream_id) const {
  if (!lists_) return false;
  return std::any_of(lists_->skipped.begin(), lists_->skipped.end(),
                     [stream_id](const auto& range) { return range.first <= stream_id && stream_id <= range.second; });
}

}  // namespace helper::http::http2
