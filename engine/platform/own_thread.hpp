#pragma once

// Blocking desktop queries run on a short-lived thread of their own that the caller joins, so that they never
// block a thread of the asynchronous runtime. A thread that cannot be started, or a query that throws, gives the
// fallback answer.

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace pontra::platform {

template <class T, class F>
T on_own_thread(F&& query, T fallback) {
  std::optional<T> answer;
  try {
    std::thread worker([&] {
      try {
        answer.emplace(query());
      } catch (...) {
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return fallback;
  }
  return answer ? std::move(*answer) : std::move(fallback);
}

template <class F>
void on_own_thread(F&& work) {
  on_own_thread<bool>(
      [&] {
        work();
        return true;
      },
      false);
}

}  // namespace pontra::platform
