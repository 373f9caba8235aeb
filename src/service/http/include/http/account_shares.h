// Equal shares between local accounts: whose connection goes first when
// the service runs out of room, at the memory ceiling or out of
// descriptors. Plain figures in, an index out, so the rule is tested on
// tables.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

namespace helper::http {

inline constexpr std::size_t kNoneChosen = std::numeric_limits<std::size_t>::max();

// What one account uses of something every account has an equal share of
// (bytes against the ceiling, descriptors), counting only what may be
// ended.
struct AccountUse {
  // The connections whose client's socket was gone or not found when they
  // were accepted: they belong to no account, and go first.
  bool no_account = false;
  std::size_t used = 0;
};

// The account that gives up a connection next: the one of no account
// while it uses anything, then the one furthest over its equal share,
// which, the shares being equal, is the one that uses most (the first of
// those, on a tie). An account within its share thus gives up nothing
// while another is over its own. kNoneChosen when none uses anything.
std::size_t AccountToGiveUp(std::span<const AccountUse> accounts);

}  // namespace helper::http
