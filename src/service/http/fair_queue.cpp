/*
 * Hands out queued jobs in turn, first among accounts, then among the connections of the account
 * whose turn it is, and in order of arrival within a connection, so a flood of jobs from one
 * account delays another by one job per round.
 */
#include "http/fair_queue.h"

#include <algorithm>
#include <utility>

namespace helper::http {

void FairQueue::Push(std::uint32_t account, const void* connection, Job job) {
  MutexLock guard(lock_);
  auto owner = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == account; });
  // An account that comes goes before the one served last, so that it is
  // not behind an account that has just had its turn.
  if (owner == accounts_.end()) {
    // With B and A waiting and A just served, a new C makes the order B, C, A. The flag implies a
    // non-empty queue, so `end() - 1` exists.
    owner = accounts_.insert(served_last_at_back_ ? accounts_.end() - 1 : accounts_.end(), Account{account, {}});
  }
  auto& connections = owner->connections;
  auto place = std::find_if(connections.begin(), connections.end(),
                            [&](const Connection& c) { return c.key == connection; });
  if (place == connections.end()) place = connections.insert(connections.end(), Connection{connection, {}});
  place->jobs.push_back(std::move(job));
}

FairQueue::Job FairQueue::Pop() {
  MutexLock guard(lock_);
  if (accounts_.empty()) return nullptr;
  Account account = std::move(accounts_.front());
  accounts_.pop_front();
  // No `front()` here meets an empty queue: Push adds each entry with a job, and entries left
  // without one are not put back.
  Connection connection = std::move(account.connections.front());
  account.connections.pop_front();
  Job job = std::move(connection.jobs.front());
  connection.jobs.pop_front();
  if (!connection.jobs.empty()) account.connections.push_back(std::move(connection));
  served_last_at_back_ = !account.connections.empty();
  if (served_last_at_back_) accounts_.push_back(std::move(account));
  return job;
}

}  // namespace helper::http
