/*
 * Keeps the bodies sorted by stream id beside running totals, so the room left is known without
 * summing. Hold, Release and RefuseNewest each empty the shared action list, change the ledger
 * through helpers that append to that list, check the totals in an assert and return a view of it.
 * Octets that leave the waiting total are acknowledged in the same call, whether through room, the
 * reserve or a release.
 */
#include "http2/held_bodies.h"

#include <algorithm>
#include <cassert>

namespace helper::http::http2 {

HeldBodies::Body* HeldBodies::Find(std::int32_t stream_id) {
  auto it = std::lower_bound(bodies_.begin(), bodies_.end(), stream_id,
                             [](const Body& body, std::int32_t id) { return body.stream_id < id; });
  return it == bodies_.end() || it->stream_id != stream_id ? nullptr : &*it;
}

void HeldBodies::Acknowledge(std::int32_t stream_id, std::size_t octets) {
  if (octets != 0) actions_.push_back({BodyAction::Kind::kAcknowledge, stream_id, octets});
}

HeldBodies::HoldResult HeldBodies::Hold(std::int32_t stream_id, std::size_t octets) {
  actions_.clear();
  bool past_budget = false;
  Body* body = Find(stream_id);
  if (!body) {
    // An empty chunk opens no entry, since Consistent rejects a body that holds nothing.
    if (octets == 0) return {actions_, false};
    // Streams open in increasing order, so a new body almost always goes last.
    auto it = std::lower_bound(bodies_.begin(), bodies_.end(), stream_id,
                               [](const Body& held, std::int32_t id) { return held.stream_id < id; });
    body = &*bodies_.insert(it, Body{stream_id});
  }
  body->held += octets;
  if (reserve_ == stream_id) {
    Acknowledge(stream_id, octets);
  } else {
    // With room for 10 and 25 arriving, 10 are acknowledged and 15 wait.
    const std::size_t now = std::min(octets, Room());
    budget_used_ += now;
    body->waiting += octets - now;
    waiting_ += octets - now;
    Acknowledge(stream_id, now);
    // Read before TryReserve, so the caller gets true even when the reserve then clears the wait.
    past_budget = body->waiting != 0;
    if (past_budget) TryReserve(*body);
  }
  assert(Consistent());
  return {actions_, past_budget};
}

void HeldBodies::Complete(std::int32_t stream_id) {
  if (Body* body = Find(stream_id)) body->complete = true;
}

// Gives the reserve to a body that waits, if none has it, or moves it there
// from its holder while that holder's body then fits in the budget together
// with the others'.
void HeldBodies::TryReserve(Body& body) {
  // The body's acknowledged octets leave the budget and the old holder's enter it whole. With a
  // budget of 100, 90 used, 40 of them this body's, a holder of 50 gives exactly 100 and the
  // reserve moves; 51 would not.
  std::size_t used = budget_used_ - (body.held - body.waiting);
  if (reserve_ != 0) {
    const Body* holder = Find(reserve_);
    assert(holder != nullptr);
    used += holder ? holder->held : 0;
    if (used > kBudget) return;
  }
  budget_used_ = used;
  reserve_ = body.stream_id;
  const std::size_t waiting = body.waiting;
  body.waiting = 0;
  waiting_ -= waiting;
  Acknowledge(body.stream_id, waiting);
}

void HeldBodies::AcknowledgeWaiting(Body& body, std::size_t octets) {
  body.waiting -= octets;
  waiting_ -= octets;
  budget_used_ += octets;
  Acknowledge(body.stream_id, octets);
}

HeldBodies::Actions HeldBodies::Release(std::int32_t stream_id) {
  actions_.clear();
  ReleaseInto(stream_id);
  assert(Consistent());
  return actions_;
}

void HeldBodies::ReleaseInto(std::int32_t stream_id) {
  Body* body = Find(stream_id);
  if (!body) return;
  if (reserve_ == stream_id) {
    reserve_ = 0;
  } else {
    // Waiting octets were never counted in the budget, so only the acknowledged part is given
    // back.
    budget_used_ -= body->held - body->waiting;
  }
  // Copied out first: the erase shifts later bodies into this place, and the pointer no longer
  // means this one.
  const std::size_t waiting = body->waiting;
  waiting_ -= waiting;
  bodies_.erase(bodies_.begin() + (body - bodies_.data()));
  Acknowledge(stream_id, waiting);
  Rebalance();
}

// Waiting octets get the budget's room, oldest stream first; the first
// that still waits then takes the reserve if it is free.
void HeldBodies::Rebalance() {
  for (Body& body : bodies_) {
    if (waiting_ == 0) break;
    if (body.waiting == 0) continue;
    AcknowledgeWaiting(body, std::min(Room(), body.waiting));
    // Taking the reserve also frees the budget this body used, which later bodies in the same pass
    // can get.
    if (body.waiting > 0 && reserve_ == 0) TryReserve(body);
  }
}

HeldBodies::Actions HeldBodies::RefuseNewest(std::int32_t receiving, std::int32_t below) {
  actions_.clear();
  for (auto it = bodies_.rbegin(); it != bodies_.rend(); ++it) {
    if (it->stream_id >= below || it->stream_id == receiving || it->complete) continue;
    const std::int32_t victim = it->stream_id;
    actions_.push_back({BodyAction::Kind::kRefuse, victim, 0});
    ReleaseInto(victim);
    // The release has erased from the vector, so the iterator must not be used again.
    break;
  }
  assert(Consistent());
  return actions_;
}

void HeldBodies::Clear() {
  bodies_.clear();
  budget_used_ = 0;
  reserve_ = 0;
  waiting_ = 0;
}

bool HeldBodies::Consistent() const {
  std::size_t used = 0;
  std::size_t waiting = 0;
  bool reserve_found = reserve_ == 0;
  // Starting from 0 demands positive ids, which keeps 0 free to mean no reserve.
  std::int32_t previous = 0;
  for (const Body& body : bodies_) {
    if (body.stream_id <= previous || body.held == 0 || body.waiting > body.held) return false;
    previous = body.stream_id;
    waiting += body.waiting;
    if (body.stream_id == reserve_) {
      reserve_found = true;
      if (body.waiting != 0) return false;
    } else {
      used += body.held - body.waiting;
    }
  }
  return reserve_found && waiting == waiting_ && used == budget_used_ && budget_used_ <= kBudget;
}

}  // namespace helper::http::http2
