#pragma once

// Threads for work that blocks (files, D-Bus, child processes), so the runtime's workers never do. Threads are
// started on demand up to a maximum and end after sitting idle for a while.

#include <chrono>
#include <cstddef>
#include <memory>

#include "engine/rt/job.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::rt {

namespace detail {
struct PoolState;
}

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 64;
    Duration keep_alive = std::chrono::seconds(10);
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  // Refuses new jobs and lets the threads finish what is queued on their own, without waiting for them.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread; false (and the job is dropped) once the pool is shutting down. A job that
  // throws is logged; the thread goes on.
  bool submit(Job job);

  // Refuses new jobs, lets queued and running ones finish, and waits up to `limit` for the threads to end; true
  // when they did. Threads still busy after the limit finish on their own.
  bool shutdown(Duration limit);

  std::size_t thread_count() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace pontra::rt
