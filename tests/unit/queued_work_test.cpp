// Blocking work dropped while it waits for a thread frees what it keeps at
// once, and is neither run nor delivered.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "http/queued_work.h"
#include "http/request_pipeline.h"

namespace helper::http {
namespace {

using namespace std::chrono_literals;

// One context served by one thread. Members are initialised in declaration order, so the thread
// comes last: it enters context.run() at once, and the guard must already exist or run() could
// return for want of work.
struct Lane {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  BlockingLane start{context, 1};
  BlockingLane stop{context, 1};
  std::thread thread{[this] { context.run(); }};
  ~Lane() {
    // Without the guard, run() returns once its work is done; joining before the reset would wait
    // forever.
    guard.reset();
    thread.join();
  }
};

// The returned function owns a copy of kept, so a weak_ptr to it expires only when that function
// is destroyed.
api::BlockingWork WorkKeeping(std::shared_ptr<int> kept, std::size_t bytes, std::function<void()> before = {}) {
  return api::BlockingWork{[kept, before] {
                             if (before) before();
                             return api::Response{200, "", ""};
                           },
                           api::WorkLane::kStart, bytes};
}

TEST(QueuedWork, DroppedWhileWaitingIsFreedAtOnceAndNeverRunNorDelivered) {
  boost::asio::io_context answers;
  Lane lane;
  const BlockingLanes lanes{lane.start, lane.stop};
  std::promise<void> release;
  std::promise<void> busy;
  // Occupies the lane's thread until release is set, so the second work has to wait behind it.
  auto first = std::make_shared<QueuedWork>(WorkKeeping(std::make_shared<int>(1), 0, [&] {
    busy.set_value();
    release.get_future().wait();
  }));
  int delivered = 0;
  // Deliveries add 1 for this work and 10 for the dropped one, so a final 1 means that only this
  // one was delivered, where 11 would mean both.
  RunBlocking(lanes, first, answers.get_executor(), [] { return false; }, [&](api::Response) { ++delivered; });
  busy.get_future().wait();  // the lane's one thread is taken

  auto kept = std::make_shared<int>(2);
  std::weak_ptr<int> watch = kept;
  auto waiting = std::make_shared<QueuedWork>(WorkKeeping(std::move(kept), 1000000));
  EXPECT_EQ(waiting->held_bytes(), 1000000u);
  std::atomic<bool> gone_asked{false};  // set on the lane's thread
  // The comma expression records the call and then returns false, so the work is not skipped for
  // its client being gone.
  RunBlocking(lanes, waiting, answers.get_executor(), [&] { return gone_asked = true, false; },
              [&](api::Response) { delivered += 10; });
  waiting->Drop();
  EXPECT_TRUE(watch.expired()) << "what the dropped work kept was not freed at once";
  EXPECT_EQ(waiting->held_bytes(), 0u);

  release.set_value();
  while (!gone_asked.load() || lane.start.in_hand.load() != 0) std::this_thread::sleep_for(1ms);
  // Runs only after the lane is finished, because run() returns as soon as the context has nothing
  // to do.
  answers.run();
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(gone_asked);
}

TEST(QueuedWork, RunFreesWhatItKeptThenDeliversAndADropAfterwardsChangesNothing) {
  auto kept = std::make_shared<int>(3);
  std::weak_ptr<int> watch = kept;
  QueuedWork work(WorkKeeping(std::move(kept), 500));
  EXPECT_EQ(work.held_bytes(), 500u);
  std::optional<api::Response> delivered;
  bool freed_before_delivery = false;
  work.SetDelivery([&](std::optional<api::Response> response) {
    // Sampled inside the delivery, as a check after Run() could not tell which came first.
    freed_before_delivery = watch.expired() && work.held_bytes() == 0;
    delivered = std::move(response);
  });
  work.Run();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->status, 200u);
  EXPECT_TRUE(freed_before_delivery);
  EXPECT_FALSE(work.Drop());
}

TEST(QueuedWork, WorkThatDidNotWaitForAThreadIsNotDropped) {
  auto kept = std::make_shared<int>(4);
  std::weak_ptr<int> watch = kept;
  QueuedWork work(WorkKeeping(std::move(kept), 500));
  EXPECT_FALSE(work.Drop());
  EXPECT_FALSE(watch.expired());
  // Only this call separates the refused Drop() above from the accepted one below.
  work.MarkWaiting();
  EXPECT_TRUE(work.Drop());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace helper::http
