#include "shell/commands/update_tasks.hpp"

#include <algorithm>
#include <utility>

#include "engine/rt/timer.hpp"
#include "shell/app/setup.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/host_start.hpp"

namespace pontra::commands {

rt::Awaitable<void> announced_update_task(app::App& app) { co_await update_task(app); }

namespace {

rt::Awaitable<void> watch_install(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                  const util::Clock& clock, util::Clock::time_point deadline,
                                  std::chrono::milliseconds recheck) {
  for (util::Clock::time_point now = clock.now(); now < deadline; now = clock.now()) {
    co_await rt::sleep_for(std::min<rt::Duration>(deadline - now, recheck));
  }
  if (install_returned->load()) co_return;
  if (app::AppState* state = app.state()) {
    app::update_log(state->data_dir, app.context().version_text,
                    "watchdog: instalacja nie skończyła się w 60 s - host wraca online", clock);
  }
  start_host(app);
}

}  // namespace

rt::Awaitable<void> install_watchdog(app::App& app, std::shared_ptr<std::atomic<bool>> install_returned,
                                     const util::Clock& clock, std::chrono::milliseconds recheck) {
  // The minute counts from the call, not from the task's first turn.
  return watch_install(app, std::move(install_returned), clock, clock.now() + kInstallWatchdogLimit, recheck);
}

}  // namespace pontra::commands
