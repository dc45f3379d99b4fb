#pragma once

// The asynchronous runtime: one io_context run by several worker threads, a blocking pool beside it, and the
// tasks spawned on it. Tasks and waits must never block a worker thread; blocking work goes to spawn_blocking().

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/rt/blocking_pool.hpp"
#include "engine/rt/job.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/rt/task.hpp"

namespace pontra::rt {

// Runs `fn` on a thread of `pool` and completes with its result (or rethrows what it threw) on the awaiting
// coroutine's executor. Cancelling the coroutine stops the wait, not `fn`: it runs to its end and its result is
// dropped, so `fn` owns what it touches (capture by value).
template <class F>
Awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F fn);

class Runtime {
 public:
  struct Options {
    // Worker threads; 0 means the number of hardware threads, at least 2.
    unsigned workers = 0;
    BlockingPool::Options blocking{};
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops with a 5-second grace if stop() was not called.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  unsigned worker_count() const;
  BlockingPool& blocking();

  // Spawns a task that stop() cancels and waits for.
  Task spawn(Awaitable<void> body);
  // The same on `ex`, such as an executor of dedicated_loop().
  Task spawn_on(const Executor& ex, Awaitable<void> body);

  // A new event loop on a thread of its own, for a path whose steps must not move between workers: with several
  // workers each wake-up from the socket or a queue may resume on another thread, and those hand-offs cost a
  // latency-bound stream (the video frames to a page) a good part of its rate. The executor returned, its copies
  // and everything made with it keep the loop running; its thread ends once the last of them is gone and no work is
  // left, or at stop(). Nothing made with it may outlive the runtime. `name` names the thread (at most 15 bytes).
  Executor dedicated_loop(const char* name);

  template <class F>
  auto spawn_blocking(F fn) {
    return rt::spawn_blocking(blocking(), std::move(fn));
  }

  // Graceful, then forced: cancels every task spawned here and waits up to `grace` for them; then stops the
  // io_context and the dedicated loops (tasks still running never resume and are destroyed with the runtime), joins
  // the workers and the loops' threads and gives the blocking pool what is left of `grace`. Returns true when every
  // task ended in time. Call it from outside the runtime's threads, its loops' included; a second call does
  // nothing.
  bool stop(Duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `job` on `ex` (a strand keeps order); never inline in the caller.
void post_to(const Executor& ex, Job job);

namespace detail {

template <class V>
using BlockingOutcome = std::variant<V, std::exception_ptr>;

}  // namespace detail

// `fn` is taken by value: the coroutine starts only when awaited, when a referenced temporary could be gone.
template <class F>
Awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = detail::BlockingOutcome<V>;
  auto [tx, rx] = Oneshot<Outcome>();
  const bool queued = pool.submit([f = std::move(fn), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(Outcome(std::in_place_index<0>));
      } else {
        tx.send(Outcome(std::in_place_index<0>, f()));
      }
    } catch (...) {
      tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  if (!queued) throw std::runtime_error("blocking pool is shut down");
  auto out = co_await rx.recv();
  if (!out) throw std::runtime_error("blocking job was dropped");
  if (out->index() == 1) std::rethrow_exception(std::get<1>(std::move(*out)));
  if constexpr (!std::is_void_v<R>) co_return std::get<0>(std::move(*out));
}

}  // namespace pontra::rt
