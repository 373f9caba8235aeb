#include "runtime.h"

#include <algorithm>

#include "platform/thread_priority.h"

namespace helper::host {

unsigned BlockingThreadCount(unsigned logical_processors) { return std::max(4u, 2 * logical_processors); }

Runtime::Runtime(unsigned io_workers, unsigned blocking_threads)
    : io_(static_cast<int>(io_workers)),
      blocking_(static_cast<int>(blocking_threads)),
      io_guard_(boost::asio::make_work_guard(io_)),
      blocking_guard_(boost::asio::make_work_guard(blocking_)) {}

std::unique_ptr<Runtime> Runtime::Create(unsigned io_workers, unsigned blocking_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime(io_workers, blocking_threads));
  if (!runtime->StartThreads(io_workers, blocking_threads)) return nullptr;
  return runtime;
}

bool Runtime::StartThreads(unsigned io_workers, unsigned blocking_threads) {
  try {
    threads_.reserve(io_workers + blocking_threads);
    for (unsigned i = 0; i < io_workers; ++i) threads_.emplace_back([this] { io_.run(); });
    for (unsigned i = 0; i < blocking_threads; ++i) {
      threads_.emplace_back([this] {
        // Below the I/O workers, so they answer while files are hashed.
        platform::LowerCurrentThreadPriority();
        blocking_.run();
      });
    }
  } catch (...) {
    return false;  // the destructor stops and joins what did start
  }
  return true;
}

Runtime::~Runtime() {
  io_guard_.reset();
  blocking_guard_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace helper::host
