#pragma once

// Tasks: coroutines spawned on the runtime, each on its own strand, with a handle to cancel them and to wait for
// their end with a time limit; and task groups, whose stop cancels every member and waits a bounded time.
//
// Cancellation is Asio's terminal per-operation cancellation: the coroutine's current (or next) await throws
// operation_aborted, so it unwinds through its destructors and catch blocks. A task that needs awaits to clean
// up should rather watch a stop signal of its own (a Watch<bool>) and end by itself.

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::rt {

namespace detail {
struct TaskState;
struct GroupState;
}  // namespace detail

// The handle of a spawned task. Copies refer to the same task; dropping every handle leaves the task running.
// The outcome is success, Error "cancelled" when it ended through cancel(), Error "abandoned" when its runtime was
// torn down while it was still suspended, or the text of the exception it ended with.
class Task {
 public:
  // An empty handle: done, with a successful outcome.
  Task() = default;

  bool done() const;
  // Asks the task to stop at its current await; has no effect once it is done. Callable from any thread.
  void cancel() const;

  // Waits for the end. Cancelling the waiting coroutine does not cancel the task.
  Awaitable<Result<void>> join() const;
  // As join(), but gives up after `limit`: nullopt then, and the task goes on running.
  Awaitable<std::optional<Result<void>>> join_for(Duration limit) const;
  // Blocking form for plain threads (never on the runtime's own threads).
  std::optional<Result<void>> wait_for(Duration limit) const;

 private:
  friend Task spawn(const Executor&, Awaitable<void>);
  friend class TaskGroup;
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of `ex`; the strand keeps the task's own steps in order and makes cancel() safe
// from any thread. A task that ends with an exception other than its cancellation is logged.
Task spawn(const Executor& ex, Awaitable<void> body);

// A strand of `ex`: handlers posted to it never run at the same time.
Executor make_strand(const Executor& ex);

// Tasks whose lifetimes belong together (a session's reader and request tasks, a service's side tasks).
class TaskGroup {
 public:
  explicit TaskGroup(const Executor& ex);
  // Cancels the tasks still running, without waiting for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  Task spawn(Awaitable<void> body);
  // As spawn(), on another executor than the group's.
  Task spawn_on(const Executor& ex, Awaitable<void> body);
  std::size_t running() const;
  void cancel_all();

  // Cancels every task and waits up to `limit` for all of them to end; true when they did. Tasks still running
  // after the limit are left to finish on their own and are no longer awaited (a forced runtime stop ends them).
  Awaitable<bool> stop(Duration limit);
  // Blocking form for plain threads.
  bool stop_for(Duration limit);

 private:
  std::shared_ptr<detail::GroupState> state_;
};

}  // namespace pontra::rt
