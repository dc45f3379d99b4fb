#pragma once

// Names of the asynchronous runtime without Asio's headers. Headers that only mention executors and awaitables
// include this one; code that writes or awaits coroutines includes "engine/rt/async.hpp", which completes them.

#include <chrono>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace pontra::rt {

using Executor = boost::asio::any_io_executor;
template <class T>
using Awaitable = boost::asio::awaitable<T, Executor>;

namespace detail {
// `V`, spelled so that it depends on `T`: a template's coroutine whose result type names no template parameter
// would need Asio's complete awaitable where the template is defined rather than where it is used.
template <class V, class T>
struct DependentOn {
  using type = V;
};
template <class V, class T>
using Dependent = typename DependentOn<V, T>::type;
}  // namespace detail

// Every deadline and time limit in this module is on the monotonic clock.
using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

class Runtime;
class BlockingPool;
class Task;
class TaskGroup;

}  // namespace pontra::rt
