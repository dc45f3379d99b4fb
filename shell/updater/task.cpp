#include "shell/updater/task.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "shell/app/app.hpp"
#include "shell/commands/update_tasks.hpp"
#include "shell/updater/check.hpp"
#include "shell/updater/state.hpp"

namespace pontra::updater {
namespace {

namespace us = commands::update_state;

// Sleeps until `clock` has moved `d` past `from`, looking at it again at least every `recheck`.
rt::Awaitable<void> sleep_on(const util::Clock& clock, util::Clock::time_point from, util::Clock::duration d,
                             std::chrono::milliseconds recheck) {
  const util::Clock::time_point deadline = from + d;
  for (util::Clock::time_point now = clock.now(); now < deadline; now = clock.now()) {
    co_await rt::sleep_for(std::min<rt::Duration>(deadline - now, recheck));
  }
}

// A guarded cycle; answers when it ended (read before the guard opens again), or none when it was skipped.
rt::Awaitable<std::optional<util::Clock::time_point>> guarded_cycle(app::App& app) {
  Updater& u = updater_of(app);
  {
    std::lock_guard lock(u.cycle_mu);
    if (u.cycle_running) co_return std::nullopt;
    u.cycle_running = true;
  }
  struct Release {
    Updater& u;
    ~Release() {
      std::lock_guard lock(u.cycle_mu);
      u.cycle_running = false;
    }
  };
  Release release{u};
  Result<Result<void>> round = co_await commands::update_round_task(app);
  if (!round) {
    update_log(app, fmt::format("zadanie aktualizacji przerwane: {}", round.error().message));
  } else if (!*round) {
    log::info("app", "aktualizacja: {}", round->error().message);
  }
  co_return u.options().clock->now();
}

}  // namespace

void enable_updater(app::App& app) { make_updater(app); }

void spawn_update_task(app::App& app) {
  if (!updater_of(app).options().schedule) return;
  if (rt::Runtime* runtime = app.runtime()) runtime->spawn(update_task(app));
}

rt::Awaitable<void> update_task(app::App& app) {
  const UpdaterOptions& o = updater_of(app).options();
  for (;;) {
    std::optional<util::Clock::time_point> ended = co_await guarded_cycle(app);
    co_await sleep_on(*o.clock, ended.value_or(o.clock->now()), o.period, o.recheck);
  }
}

rt::Awaitable<void> update_cycle(app::App& app) { (void)co_await guarded_cycle(app); }

Result<void> update_run(app::App& app) {
  Updater& u = updater_of(app);
  const UpdaterOptions& o = u.options();
  const bool manual = u.manual_check_requested.exchange(false);
  const UpdateState previous = u.state.copy();
  set_update_status(app, us::Checking{});

  auto outcome = check_release(o, app.context().version_text);
  if (!outcome) {
    const std::string text = outcome.error().message;
    set_update_status(app, manual ? UpdateState{us::Offline{}} : previous);
    update_log(app, fmt::format("sprawdzenie nieudane{}: {}", manual ? " (ręczne)" : "", text));
    return fail(text);
  }
  if (std::holds_alternative<check::NoNewer>(*outcome)) {
    const long long now = util::unix_seconds(o.clock->wall());
    set_update_status(app, us::UpToDate{static_cast<std::uint64_t>(std::max(0LL, now))});
    return {};
  }
  if (std::holds_alternative<check::NoPackage>(*outcome)) {
    // An automatic cycle says so once per run; a person who asked hears it every time.
    if (manual || !u.no_release_logged.exchange(true)) update_log(app, "brak wydania dla linux w latest.json");
    set_update_status(app, manual ? UpdateState{us::CheckFailed{}} : previous);
    return {};
  }
  FoundRelease& found = std::get<check::Found>(*outcome).release;
  set_update_status(app, us::Updating{found.version});
  update_log(app, fmt::format("znaleziono {}, pobieram", found.version));
  if (!o.install) return {};
  return o.install(app, Handover{manual, previous, std::move(found)});
}

}  // namespace pontra::updater
