// Whom the registry ends at the memory ceiling.
#include <algorithm>
#include <vector>

#include "http/account_shares.h"
#include "http/connection_registry.h"

namespace helper::http {

double ShedWeight(const ShedFigures& figures) {
  const bool holds_much = figures.held >= kSmallExchangeBytes;
  if (figures.newcomer && !holds_much) return 0.0;
  const double moved = holds_much && figures.still ? 0.0 : static_cast<double>(figures.moved);
  return static_cast<double>(figures.held + figures.fixed) / (1.0 + moved);
}

ShedFigures ConnectionRegistry::ShedFiguresOf(const ConnectionRecord& record, std::int64_t now) {
  constexpr std::int64_t kWindow = std::chrono::nanoseconds(kProgressWindow).count();
  ShedFigures figures;
  const std::size_t pending = record.pending_bytes.load(std::memory_order_relaxed);
  const std::size_t unsent_shared = record.unsent_shared.load(std::memory_order_relaxed);
  figures.held = pending + unsent_shared;
  figures.fixed = record.own_bytes.load(std::memory_order_relaxed);
  const std::int64_t since = now - record.moved_since.load(std::memory_order_relaxed);
  const std::uint64_t moved_now = record.moved_now.load(std::memory_order_relaxed);
  if (since < kWindow) {
    figures.moved = moved_now + record.moved_before.load(std::memory_order_relaxed);
  } else if (since < 2 * kWindow) {
    figures.moved = moved_now;
  }
  const auto still_after = unsent_shared > pending ? std::chrono::nanoseconds(kStalledAfter)
                                                   : std::chrono::nanoseconds(kRequestStalledAfter);
  // What it holds of its own requests while no answer is under way (a start
  // body, a head) came by the octets it sent: those are no progress against
  // it, however fast they came.
  const bool holds_its_requests = unsent_shared <= pending && !record.answering.load(std::memory_order_relaxed);
  figures.still =
      holds_its_requests || now - record.last_moved.load(std::memory_order_relaxed) >= still_after.count();
  figures.newcomer = now - record.registered < std::chrono::nanoseconds(kNewcomerGrace).count();
  return figures;
}

// Ends connections until what is left is under the ceiling: from the
// account that holds most (AccountToGiveUp), the one with the greatest
// ShedWeight first: the most held for the least progress. One pass over
// the records orders each account's candidates in a heap, so ending many
// connections does not look at every record again for each.
void ConnectionRegistry::ShedToCeiling() {
  const auto over = [this] {
    return total_bytes_.load(std::memory_order_relaxed) > ceiling_ + ending_bytes_.load(std::memory_order_relaxed);
  };
  MutexLock guard(lock_);
  if (!over()) return;  // shed meanwhile by another thread
  struct Candidate {
    double weight;
    std::size_t charge;  // what it holds and costs, charged to its account
    Place* place;
    bool operator<(const Candidate& other) const { return weight < other.weight; }
  };
  const std::int64_t now = Now();
  std::vector<std::vector<Candidate>> piles(accounts_.size() + 1);
  std::vector<AccountUse> uses(piles.size());
  uses[0].no_account = true;
  for (Place& place : places_) {
    const ConnectionRecord& record = *place.record;
    if (record.ending.load(std::memory_order_relaxed)) continue;
    const ShedFigures figures = ShedFiguresOf(record, now);
    const std::size_t charge = figures.held + figures.fixed;
    piles[record.account].push_back({ShedWeight(figures), charge, &place});
    uses[record.account].used += charge;
  }
  for (auto& pile : piles) std::make_heap(pile.begin(), pile.end());
  while (over()) {
    const std::size_t account = AccountToGiveUp(uses);
    if (account == kNoneChosen) break;
    auto& pile = piles[account];
    std::pop_heap(pile.begin(), pile.end());
    const Candidate chosen = pile.back();
    pile.pop_back();
    uses[account].used = pile.empty() ? 0 : uses[account].used - std::min(uses[account].used, chosen.charge);
    EndConnection(*chosen.place, /*for_room=*/true);
  }
}

}  // namespace helper::http
