#pragma once

// One blocking job awaited from a transfer task, its failures folded into "no value".

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/rt/runtime.hpp"

namespace pontra::transfer {

// Runs `fn` on `pool`; none when it throws or the job is dropped. The awaiting task's cancellation still ends it.
template <class F>
rt::Awaitable<std::optional<std::invoke_result_t<F&>>> clip_job(rt::BlockingPool& pool, F fn) {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    auto job = rt::spawn_blocking(pool, std::move(fn));
    auto value = co_await std::move(job);
    out.emplace(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return out;
}

}  // namespace pontra::transfer
