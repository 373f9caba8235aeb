// Blocking work from the moment a connection hands it over until it is
// freed: while it waits for a thread of its lane, its connection can drop
// it, and what it keeps (a start's decoded parameters, up to a body's worth)
// is freed then, not when a thread takes it. Shared by the connection and
// the item posted to the lane.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "api/routes.h"
#include "http/annotated_mutex.h"

namespace helper::http {

class QueuedWork {
 public:
  // Takes the response to its connection, or (nullopt) only releases what
  // the connection gave for it; either way on the connection's executor.
  using Delivery = std::function<void(std::optional<api::Response>)>;

  explicit QueuedWork(api::BlockingWork work)
      : lane_(work.lane), run_(std::move(work.run)), held_bytes_(work.held_bytes) {}
  QueuedWork(const QueuedWork&) = delete;
  QueuedWork& operator=(const QueuedWork&) = delete;

  api::WorkLane lane() const { return lane_; }
  // What the work keeps until it is dropped or has run: charged to its
  // connection all that time.
  std::size_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }

  void SetDelivery(Delivery deliver) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    deliver_ = std::move(deliver);
  }

  // Counted in `taken` while a thread runs it (its connection's record:
  // work under way is evicted last, work that waits protects nothing).
  // `taken` is the connection's own, and names it in its lane's turns
  // (FairQueue) with its client's `account`.
  void CountTakenIn(std::shared_ptr<std::atomic<int>> taken, std::uint32_t account) {
    taken_ = std::move(taken);
    account_ = account;
  }
  std::uint32_t account() const { return account_; }
  const void* connection() const { return taken_.get(); }

  // Every thread of its lane was busy when it came: only such work is
  // dropped. Work that a free thread is about to take runs, as it would
  // have a moment later.
  void MarkWaiting() { waiting_.store(true, std::memory_order_relaxed); }

  // The client is gone: frees work that waits for a thread and releases its
  // delivery (work once taken runs to completion). True when it was
  // dropped: its delivery will never be called with a response. Only the
  // item in the lane's queue is left, until a thread takes it.
  bool Drop() EXCLUDES(lock_) {
    if (!waiting_.load(std::memory_order_relaxed)) return false;
    std::function<api::Response()> dropped;
    Delivery release;
    {
      MutexLock guard(lock_);
      if (!run_) return false;
      dropped = std::exchange(run_, nullptr);
      release = std::exchange(deliver_, nullptr);
    }
    dropped = nullptr;
    held_bytes_.store(0, std::memory_order_relaxed);
    if (release) release(std::nullopt);
    return true;
  }

  // For the thread that takes it: runs the work, frees it and delivers the
  // response; nothing when it was dropped.
  void Run() EXCLUDES(lock_) {
    std::function<api::Response()> run;
    {
      MutexLock guard(lock_);
      run = std::exchange(run_, nullptr);
    }
    if (!run) return;
    if (taken_) taken_->fetch_add(1, std::memory_order_relaxed);
    api::Response response = run();
    run = nullptr;
    if (taken_) taken_->fetch_sub(1, std::memory_order_relaxed);
    held_bytes_.store(0, std::memory_order_relaxed);
    Delivery deliver;
    {
      MutexLock guard(lock_);
      deliver = std::exchange(deliver_, nullptr);
    }
    if (deliver) deliver(std::move(response));
  }

 private:
  const api::WorkLane lane_;
  mutable AnnotatedMutex lock_;
  std::function<api::Response()> run_ GUARDED_BY(lock_);
  Delivery deliver_ GUARDED_BY(lock_);
  std::atomic<std::size_t> held_bytes_;
  std::atomic<bool> waiting_{false};
  std::shared_ptr<std::atomic<int>> taken_;  // set before it is handed to its lane
  std::uint32_t account_ = 0;
};

}  // namespace helper::http
