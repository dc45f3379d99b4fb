#pragma once

// Asking the running host service a question and waiting for its one reply.

#include <optional>
#include <utility>

#include "engine/host/handle.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/oneshot.hpp"
#include "shell/core/app_state.hpp"

namespace pontra::commands {

// `ask` puts the question to the handle under the host lock and gives the reply's receiver; then the answer is
// awaited without the lock. None when no host runs; an empty optional inside when the host ended first.
template <class T, class Ask>
rt::Awaitable<std::optional<std::optional<T>>> ask_host(app::AppState& state, Ask ask) {
  std::optional<rt::OneshotReceiver<T>> reply;
  app::with_host(state, [&](host::HostHandle& h) { reply.emplace(ask(h)); });
  if (!reply) co_return std::nullopt;
  auto wait = reply->recv();
  std::optional<T> answer = co_await std::move(wait);
  co_return std::optional<std::optional<T>>(std::move(answer));
}

}  // namespace pontra::commands
