// The asynchronous runtime of the service: the I/O workers and the threads
// set aside for blocking work.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace helper::host {

// Threads for handler work that can block (hashing a program file, waiting
// for the slot or for a child to end, launching). Hashing is bound by the CPU
// or the disk, so more than about two per processor gains nothing; a few
// more than that keep one slow start (a huge file, a slow disk) from holding
// up a stop or another start behind it. The pool is bounded so that a flood
// of requests queues instead of creating threads: 2 per processor, at least 4.
unsigned BlockingThreadCount(unsigned logical_processors);

// I/O workers only parse, route and write; they never wait on blocking work.
class Runtime {
 public:
  // Starts `io_workers` threads on io() and `blocking_threads` on blocking();
  // null when a thread cannot be created.
  static std::unique_ptr<Runtime> Create(unsigned io_workers, unsigned blocking_threads);

  // Stops both: remaining tasks are dropped, and every thread is joined.
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context& blocking() { return blocking_; }

 private:
  Runtime(unsigned io_workers, unsigned blocking_threads);
  bool StartThreads(unsigned io_workers, unsigned blocking_threads);

  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_guard_;
  std::vector<std::thread> threads_;
};

}  // namespace helper::host
