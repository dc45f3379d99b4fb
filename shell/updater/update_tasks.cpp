#include "shell/updater/update_tasks.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/task.hpp"

namespace pontra::commands {

rt::Awaitable<void> announced_update_task(app::App& app) { co_await updater::update_cycle(app); }

rt::Awaitable<Result<Result<void>>> update_round_task(app::App& app, UpdateCycle cycle) {
  rt::Runtime* runtime = app.runtime();
  if (!runtime) co_return fail("no_runtime");
  if (!cycle) cycle = [&app] { return updater::update_run(app); };
  // A named job: GCC 12 destroys a lambda temporary built inside a co_await expression twice.
  auto job = runtime->spawn_blocking(std::move(cycle));
  try {
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  } catch (...) {
    co_return fail("unknown");
  }
}

namespace {

rt::Awaitable<void> watch_install(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                  const util::Clock& clock, util::Clock::time_point deadline,
                                  std::chrono::milliseconds recheck) {
  for (util::Clock::time_point now = clock.now(); now < deadline; now = clock.now()) {
    co_await rt::sleep_for(std::min<rt::Duration>(deadline - now, recheck));
  }
  bool open = false;
  if (!install_returned->compare_exchange_strong(open, true)) co_return;
  if (app::AppState* state = app.state()) {
    updater::update_log(state->data_dir, app.context().version_text,
                        "watchdog: instalacja nie skończyła się w 60 s - host wraca online", clock);
  }
  start_host(app);
}

}  // namespace

rt::Awaitable<void> install_watchdog(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                     const util::Clock& clock, std::chrono::milliseconds recheck,
                                     std::chrono::milliseconds limit) {
  // The minute counts from the call, not from the task's first turn.
  return watch_install(app, std::move(install_returned), clock, clock.now() + limit, recheck);
}

}  // namespace pontra::commands
