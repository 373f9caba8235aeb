// Whom the registry ends when the service is out of descriptors.
#include <vector>

#include "http/account_shares.h"
#include "http/connection_registry.h"

namespace helper::http {
namespace {

// One account's connections as eviction sees them: how many it keeps, and
// its first to go of those that are not reading an answer at a fair pace,
// and of those that are.
struct EvictionPile {
  std::size_t kept = 0;
  std::size_t first = kNoneChosen;
  EvictionFigures first_figures;
  std::size_t first_reading = kNoneChosen;
  EvictionFigures reading_figures;

  void Offer(std::size_t place, const EvictionFigures& figures) {
    std::size_t& best = figures.answer_moving ? first_reading : first;
    EvictionFigures& best_figures = figures.answer_moving ? reading_figures : first_figures;
    if (best == kNoneChosen || EvictsBefore(figures, best_figures)) {
      best = place;
      best_figures = figures;
    }
  }
};

}  // namespace

bool EvictsBefore(const EvictionFigures& a, const EvictionFigures& b) {
  if (a.work_taken != b.work_taken) return b.work_taken;
  return a.since_progress > b.since_progress;
}

std::size_t ConnectionToEvict(std::span<const EvictionCandidate> candidates, std::size_t accounts) {
  std::vector<EvictionPile> piles(accounts);
  std::size_t kept = 0, keeping = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const EvictionCandidate& candidate = candidates[i];
    EvictionPile& pile = piles[candidate.account];
    keeping += pile.kept++ == 0 ? 1 : 0;
    ++kept;
    if (!candidate.spared) pile.Offer(i, candidate.figures);
  }
  // An answer read at a fair pace keeps its descriptor while its account
  // is within its share; an account with nothing to evict is passed over.
  std::vector<AccountUse> uses(piles.size());
  for (std::size_t a = 0; a < piles.size(); ++a) {
    const EvictionPile& pile = piles[a];
    const bool over_share = pile.kept * keeping > kept;
    const bool has_one = pile.first != kNoneChosen || (over_share && pile.first_reading != kNoneChosen);
    uses[a] = {a == 0, has_one ? pile.kept : 0};
  }
  const std::size_t account = AccountToGiveUp(uses);
  if (account == kNoneChosen) return kNoneChosen;
  const EvictionPile& pile = piles[account];
  return pile.first != kNoneChosen ? pile.first : pile.first_reading;
}

ConnectionRegistry::Eviction ConnectionRegistry::EvictIdlest() {
  MutexLock guard(lock_);
  const std::int64_t now = Now();
  if (eviction_started_ != 0 && now - eviction_started_ < std::chrono::nanoseconds(kEvictionPatience).count()) {
    return Eviction::kWaiting;
  }
  // The client just admitted is served first (kAdmissionGrace).
  const std::shared_ptr<ConnectionRecord> newest = newest_.lock();
  const ConnectionRecord* spared =
      newest && newest->last_progress.load(std::memory_order_relaxed) < newest->registered &&
              (now - newest->registered < std::chrono::nanoseconds(kAdmissionGrace).count() ||
               newest->answering.load(std::memory_order_relaxed))
          ? newest.get()
          : nullptr;
  const std::int64_t still_after = std::chrono::nanoseconds(kStalledAfter).count();
  std::vector<EvictionCandidate> candidates;
  std::vector<Place*> places;
  candidates.reserve(places_.size());
  places.reserve(places_.size());
  for (Place& place : places_) {
    const ConnectionRecord& record = *place.record;
    if (record.ending.load(std::memory_order_relaxed)) continue;
    EvictionCandidate candidate;
    candidate.account = record.account;
    candidate.spared = &record == spared;
    candidate.figures.since_progress = now - record.last_progress.load(std::memory_order_relaxed);
    candidate.figures.answer_moving =
        record.answering.load(std::memory_order_relaxed) && candidate.figures.since_progress < still_after;
    candidate.figures.work_taken = record.work_taken.load(std::memory_order_relaxed) > 0;
    candidates.push_back(candidate);
    places.push_back(&place);
  }
  const std::size_t chosen = ConnectionToEvict(candidates, accounts_.size() + 1);
  if (chosen == kNoneChosen) return Eviction::kNone;
  eviction_started_ = now;
  EndConnection(*places[chosen], /*for_room=*/false);
  return Eviction::kStarted;
}

}  // namespace helper::http
