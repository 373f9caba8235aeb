/*
 * Chooses who gives way: the first no_account entry with any use, otherwise the largest user.
 */
#include "http/account_shares.h"

namespace helper::http {

std::size_t AccountToGiveUp(std::span<const AccountUse> accounts) {
  std::size_t chosen = kNoneChosen;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const AccountUse& use = accounts[i];
    if (use.used == 0) continue;
    if (use.no_account) return i;
    // On a tie the earlier stays: uses 5, 7, 7 give index 1.
    if (chosen == kNoneChosen || use.used > accounts[chosen].used) chosen = i;
  }
  return chosen;
}

}  // namespace helper::http
