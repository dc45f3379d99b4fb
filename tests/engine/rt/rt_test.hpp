#pragma once

// Helpers for driving coroutines from a test's plain thread.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::rt::test {

// Long enough never to trip on a loaded CI machine; only reached when something is broken.
inline constexpr auto kLimit = std::chrono::seconds(20);

// Runs `body` as a task of `runtime` and blocks until it has produced its value.
template <class T>
T run_on(Runtime& runtime, Awaitable<T> body) {
  auto [tx, rx] = Oneshot<T>();
  runtime.spawn([](Awaitable<T> b, OneshotSender<T> out) -> Awaitable<void> { out.send(co_await std::move(b)); }(
                                                             std::move(body), std::move(tx)));
  auto v = rx.wait_for(kLimit);
  if (!v) throw std::runtime_error("coroutine ended without a value");
  return std::move(*v);
}

}  // namespace pontra::rt::test
