/*
 * Runs three separate io_contexts on one set of threads, so blocking work in a lane does not hold
 * up I/O. Create builds the contexts and then starts the threads; if that fails, dropping the
 * half-built object runs the same destructor as a normal shutdown.
 */
#include "runtime.h"

#include <algorithm>

#include "platform/thread_priority.h"

namespace helper::host {
namespace {

// Thread names, as /proc shows them (at most 15 characters).
constexpr const char* kIoWorkerName = "helper-io";
constexpr const char* kStartLaneName = "helper-start";
constexpr const char* kStopLaneName = "helper-stop";

}  // namespace

unsigned StartLaneThreadCount(unsigned logical_processors) {
  // 8 processors give 7 threads, 1 gives 1; a count of 0 is handled apart because 0 - 1 would
  // wrap.
  return std::max(1u, logical_processors > 0 ? logical_processors - 1 : 0u);
}

// The guards keep run() from returning while a context has no work, which would end its threads
// early.
Runtime::Runtime(unsigned io_workers)
    : io_(static_cast<int>(io_workers)),
      start_lane_(1),
      stop_lane_(1),
      io_guard_(boost::asio::make_work_guard(io_)),
      start_guard_(boost::asio::make_work_guard(start_lane_)),
      stop_guard_(boost::asio::make_work_guard(stop_lane_)) {}

std::unique_ptr<Runtime> Runtime::Create(unsigned io_workers, unsigned start_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime(io_workers));
  if (!runtime->StartThreads(io_workers, start_threads)) return nullptr;
  return runtime;
}

bool Runtime::StartThreads(unsigned io_workers, unsigned start_threads) {
  const auto run = [](boost::asio::io_context& context, const char* name) {
    return [&context, name] {
      platform::NameCurrentThread(name);
      platform::TakeServicePriority();
      context.run();
    };
  };
  try {
    threads_.reserve(io_workers + start_threads + kStopLaneThreads);
    for (unsigned i = 0; i < io_workers; ++i) threads_.emplace_back(run(io_, kIoWorkerName));
    for (unsigned i = 0; i < start_threads; ++i) threads_.emplace_back(run(start_lane_, kStartLaneName));
    for (unsigned i = 0; i < kStopLaneThreads; ++i) threads_.emplace_back(run(stop_lane_, kStopLaneName));
  } catch (...) {
    return false;  // the destructor stops and joins what did start
  }
  return true;
}

Runtime::~Runtime() {
  io_guard_.reset();
  start_guard_.reset();
  stop_guard_.reset();
  // stop() abandons queued handlers, but one already running finishes first, so join waits for it.
  // The threads use the contexts by reference and must be joined before the members go.
  io_.stop();
  start_lane_.stop();
  stop_lane_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace helper::host
