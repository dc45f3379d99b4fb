#include "shell/updater/task.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/updater/check.hpp"
#include "shell/updater/delivery.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/installed.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/update_tasks.hpp"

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
  const auto up_to_date_at = [&o] {
    return static_cast<std::uint64_t>(std::max(0LL, util::unix_seconds(o.clock->wall())));
  };
  if (std::holds_alternative<check::NoNewer>(*outcome)) {
    set_update_status(app, us::UpToDate{up_to_date_at()});
    return {};
  }
  if (std::holds_alternative<check::NoPackage>(*outcome)) {
    // An automatic cycle says so once per run; a person who asked hears it every time.
    if (manual || !u.no_release_logged.exchange(true)) update_log(app, "brak wydania dla linux w latest.json");
    set_update_status(app, manual ? UpdateState{us::CheckFailed{}} : previous);
    return {};
  }
  FoundRelease& found = std::get<check::Found>(*outcome).release;
  // After a failed automatic installation this version is left alone for a while: no download, no "updating".
  if (!manual && install_paused(u, found.version)) {
    log::info("updater", "the installation of {} failed lately; it is tried again later or when asked for",
              found.version);
    set_update_status(app, previous);
    return {};
  }
  // The program file may hold a newer version than this process: installed, but not yet restarted into.
  if (app::AppState* state = app.state(); state && o.program) {
    const std::optional<SemVer> installed = installed_version(state->data_dir, *o.program);
    auto release = read_version(found.version);
    if (installed && release && compare_versions(*release, *installed) != std::strong_ordering::greater) {
      log::info("updater", "{} is installed already; it runs once the program starts again", found.version);
      set_update_status(app, us::UpToDate{up_to_date_at()});
      return {};
    }
  }
  // A copy that cannot install (not from a package, not an AppImage) names the release for the download page.
  const std::string_view kind = o.package_kind.empty() ? package_kind() : std::string_view(o.package_kind);
  if (!can_install(kind, o.appimage)) {
    bool told = false;
    u.offered_version.with([&](std::string& v) {
      told = v == found.version;
      v = found.version;
    });
    if (manual || !told) update_log(app, fmt::format("znaleziono {}, do pobrania ze strony programu", found.version));
    set_update_status(app, us::Available{found.version});
    return {};
  }
  set_update_status(app, us::Updating{found.version});
  update_log(app, fmt::format("znaleziono {}, pobieram", found.version));
  if (!o.install) return {};
  return o.install(app, Handover{manual, previous, std::move(found)});
}

}  // namespace pontra::updater
