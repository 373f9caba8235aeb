// The ledger of the start bodies one HTTP/2 connection holds, from their
// first octet until the request is answered or dropped, and the flow
// control that bounds them. Pure: it tells the connection what to do
// (acknowledge octets, refuse a stream) and does none of it.
//
// Bodies share kBudget. Octets within it are acknowledged (their window
// given back) as they are held; octets beyond it wait unacknowledged, so the
// client can send no more than the connection window on top. One body at a
// time, the reserve, may grow past the budget to the full body bound, so
// that a body larger than the bound always gets through to its 413. A
// connection thus holds at most the budget, one bound and one connection
// window of body octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/routes.h"

namespace helper::http::http2 {

struct BodyAction {
  enum class Kind {
    kAcknowledge,  // give `octets` of the stream's body back to the client's windows
    kRefuse,       // reset the stream with REFUSED_STREAM and drop its body
  };
  Kind kind;
  std::int32_t stream_id;
  std::size_t octets = 0;

  friend bool operator==(const BodyAction&, const BodyAction&) = default;
};

class HeldBodies {
 public:
  static constexpr std::size_t kBudget = 2 * api::kMaxStartBodyBytes;

  // Each call returns what to do, in order; the span lasts until the next call.
  using Actions = std::span<const BodyAction>;

  // `octets` more of the stream's body arrived and are held. `past_budget`:
  // some of the body had to wait, so the connection window may be closing.
  struct HoldResult {
    Actions actions;
    bool past_budget = false;
  };
  HoldResult Hold(std::int32_t stream_id, std::size_t octets);
  // The client has ended the stream's body: it is no longer refused to
  // open the window.
  void Complete(std::int32_t stream_id);
  // The stream's body is answered or dropped: its octets no longer count,
  // the ones still waiting are acknowledged, and others waiting get the room.
  Actions Release(std::int32_t stream_id);
  // The newest unfinished body below `below`, other than `receiving`'s, is
  // refused and released; nothing when there is none. The connection calls
  // it while its window stays closed (each refusal is applied before the
  // window is looked at again).
  Actions RefuseNewest(std::int32_t receiving, std::int32_t below);
  // The session is gone, and every body with it.
  void Clear();

  bool empty() const { return bodies_.empty(); }
  // Octets held back unacknowledged, all bodies together.
  std::size_t waiting() const { return waiting_; }
  // What the ledger promises: per body, what is waiting is part of what is
  // held; the reserve waits for nothing; the budget counts exactly what is
  // acknowledged outside the reserve, and never passes kBudget.
  bool Consistent() const;

 private:
  struct Body {
    std::int32_t stream_id = 0;
    std::size_t held = 0;
    std::size_t waiting = 0;  // held back, not acknowledged
    bool complete = false;
  };

  Body* Find(std::int32_t stream_id);
  std::size_t Room() const { return kBudget - (budget_used_ < kBudget ? budget_used_ : kBudget); }
  void Acknowledge(std::int32_t stream_id, std::size_t octets);
  void TryReserve(Body& body);
  void AcknowledgeWaiting(Body& body, std::size_t octets);
  void ReleaseInto(std::int32_t stream_id);
  void Rebalance();

  std::vector<Body> bodies_;  // by increasing stream id
  std::size_t budget_used_ = 0;  // acknowledged within the budget; the reserve's not counted
  std::int32_t reserve_ = 0;    // the stream holding the reserve; 0: none
  std::size_t waiting_ = 0;
  std::vector<BodyAction> actions_;
};

}  // namespace helper::http::http2
