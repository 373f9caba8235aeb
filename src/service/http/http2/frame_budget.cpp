#include "http2/frame_budget.h"

#include <nghttp2/nghttp2.h>

namespace helper::http::http2 {

std::uint32_t FrameBudget::CostOf(const FrameHeader& header) {
  switch (header.type) {
    case NGHTTP2_DATA:
      return header.length == 0 && (header.flags & NGHTTP2_FLAG_END_STREAM) == 0 ? 1 : 0;
    case NGHTTP2_HEADERS:
      block_decoded_ = 0;
      last_fragment_ = header.length;
      return 0;
    case NGHTTP2_CONTINUATION: {
      const bool needless = last_fragment_ < kFullHeaderFragment;
      last_fragment_ = header.length;
      return needless ? 1 : 0;
    }
    case NGHTTP2_GOAWAY:
    case NGHTTP2_PUSH_PROMISE:  // a connection error: nghttp2 ends it
      return 0;
    default:  // PING, SETTINGS, PRIORITY, WINDOW_UPDATE, RST_STREAM, unknown types
      return 1;
  }
}

}  // namespace helper::http::http2
