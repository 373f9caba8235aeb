// The asynchronous runtime of the service: the I/O workers and the threads
// set aside for blocking work, in two lanes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace helper::host {

// Threads of the start lane (hashing a program file, then the slot and the
// launch). Hashing runs at the service's own priority and is bound by the
// CPU, so it is capped at one thread less than there are processors: a
// processor is always left to the I/O workers, and /ping answers at once
// without any privilege to set priorities. At least one. Starts beyond the
// cap queue in the order they came.
unsigned StartLaneThreadCount(unsigned logical_processors);

// Threads of the stop lane. A stop only ends the child, and stops queue
// behind one another on the slot's lock anyway: one thread, which never
// waits behind hashing.
inline constexpr unsigned kStopLaneThreads = 1;

// I/O workers only parse, route and write; they never wait on blocking work.
// Every thread runs at the service's own priority.
class Runtime {
 public:
  // Starts `io_workers` threads on io(), `start_threads` on start_lane() and
  // kStopLaneThreads on stop_lane(); null when a thread cannot be created.
  static std::unique_ptr<Runtime> Create(unsigned io_workers, unsigned start_threads);

  // Stops all three: remaining tasks are dropped, and every thread is joined.
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context& start_lane() { return start_lane_; }
  boost::asio::io_context& stop_lane() { return stop_lane_; }

 private:
  explicit Runtime(unsigned io_workers);
  bool StartThreads(unsigned io_workers, unsigned start_threads);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  boost::asio::io_context io_;
  boost::asio::io_context start_lane_;
  boost::asio::io_context stop_lane_;
  WorkGuard io_guard_;
  WorkGuard start_guard_;
  WorkGuard stop_guard_;
  std::vector<std::thread> threads_;
};

}  // namespace helper::host
