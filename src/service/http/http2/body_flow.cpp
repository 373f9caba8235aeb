// The held bodies' flow control: the ledger decides, the session applies
// what it decided to nghttp2.
#include <limits>

#include "http2/session.h"
#include "http2/settings.h"

namespace helper::http::http2 {

// Gives `length` received body octets of the stream back to the client's
// windows (nghttp2 sends WINDOW_UPDATE once enough have come together).
int Session::Acknowledge(std::int32_t stream_id, std::size_t length) {
  if (length == 0) return 0;
  const int rv = nghttp2_session_consume(session_, stream_id, length);
  return nghttp2_is_fatal(rv) ? rv : 0;
}

int Session::Apply(HeldBodies::Actions actions) {
  for (const BodyAction& action : actions) {
    if (action.kind == BodyAction::Kind::kAcknowledge) {
      if (const int rv = Acknowledge(action.stream_id, action.octets)) return rv;
      continue;
    }
    if (Stream* stream = FindStream(action.stream_id)) {
      stream->body = BodyCollector();
      Recharge(*stream);
      if (const int rv = Refuse(*stream)) return rv;
    }
  }
  return 0;
}

// `length` more octets of the stream's body are buffered.
int Session::HoldBody(Stream& stream, std::size_t length) {
  const HeldBodies::HoldResult held = bodies_.Hold(stream.id, length);
  if (const int rv = Apply(held.actions)) return rv;
  return held.past_budget ? ReopenWindow(stream.id) : 0;
}

// Most requests hold no body: then there is nothing to look up.
int Session::ReleaseBody(std::int32_t stream_id) { return bodies_.empty() ? 0 : Apply(bodies_.Release(stream_id)); }

// See kClosedWindow. `receiving` is the stream whose octets just came.
int Session::ReopenWindow(std::int32_t receiving) {
  if (nghttp2_session_get_local_window_size(session_) >= kClosedWindow) return 0;
  std::int32_t below = std::numeric_limits<std::int32_t>::max();
  while (nghttp2_session_get_local_window_size(session_) < kReopenedWindow) {
    const HeldBodies::Actions actions = bodies_.RefuseNewest(receiving, below);
    if (actions.empty()) break;
    below = actions.front().stream_id;
    if (const int rv = Apply(actions)) return rv;
  }
  return 0;
}

}  // namespace helper::http::http2
