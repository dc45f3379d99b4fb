#pragma once

// Work for the toolkit's main thread. Every window and web-view call happens there; other threads post to it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::ui {

// Records the calling thread as the main thread; the shell calls it when it is built.
void mark_main_thread();
bool is_main_thread();

// Runs `fn` on the main thread at its next turn; never runs it inside this call, also not on the main thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits up to `limit` for its result. Refused on the main thread itself, where
// the wait could never end. After a time-out `fn` may still run later; it must not refer to the caller's frame.
template <class F>
auto run_on_main_and_wait(F fn, std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using T = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (is_main_thread()) return fail("run_on_main_and_wait called on the main thread");
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  post_to_main([slot, fn = std::move(fn)]() mutable {
    std::optional<T> v;
    if constexpr (std::is_void_v<R>) {
      fn();
      v.emplace();
    } else {
      v.emplace(fn());
    }
    std::lock_guard lock(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); })) {
    return fail("the main thread did not answer in time");
  }
  return std::move(*slot->value);
}

// Runs `fn` on the main thread and resumes the awaiting task with its result; the task's thread never blocks.
// Fails when the main loop drops the work unrun (it is shutting down). The coroutine is completed where it is
// awaited: include "engine/rt/async.hpp" there.
template <class F>
auto run_on_main(F fn) -> rt::Awaitable<
    Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>>> {
  using R = std::invoke_result_t<F&>;
  using T = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Job {
    F fn;
    rt::OneshotSender<T> done;
  };
  auto [tx, rx] = rt::Oneshot<T>();
  // Shared, because the main loop's queue holds copyable work; the sender goes with the last copy.
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(tx)});
  post_to_main([job] {
    if constexpr (std::is_void_v<R>) {
      job->fn();
      job->done.send(std::monostate{});
    } else {
      job->done.send(job->fn());
    }
  });
  auto value = co_await rx.recv();
  if (!value) co_return fail("the main loop dropped the work");
  co_return std::move(*value);
}

}  // namespace pontra::ui
