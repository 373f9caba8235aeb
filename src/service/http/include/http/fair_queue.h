// The order in which a lane's threads take blocking work: round between
// the accounts that have work waiting, and within an account round between
// its connections, so that one account asking many times over many
// connections waits behind itself, not in front of everyone else.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "http/annotated_mutex.h"

namespace helper::http {

class FairQueue {
 public:
  using Job = std::function<void()>;

  // Work of connection `connection` (any key unique among the open
  // connections) of `account`.
  void Push(std::uint32_t account, const void* connection, Job job) EXCLUDES(lock_);
  // The next job: of the account after the one served last that has work
  // waiting (one that had none joins the round just before the one served
  // last), the oldest of its connection after the one served last. Empty
  // when nothing waits.
  Job Pop() EXCLUDES(lock_);

 private:
  struct Connection {
    const void* key;
    std::deque<Job> jobs;
  };
  struct Account {
    std::uint32_t id;
    std::deque<Connection> connections;  // in turn: the front goes next
  };

  AnnotatedMutex lock_;
  std::deque<Account> accounts_ GUARDED_BY(lock_);  // in turn: the front goes next
  bool served_last_at_back_ GUARDED_BY(lock_) = false;  // the back is the account served last
};

}  // namespace helper::http
