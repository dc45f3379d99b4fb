#include "shell/updater/delivery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/process_control.hpp"
#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"
#include "shell/updater/download.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/installed.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/state.hpp"
#include "shell/updater/update_tasks.hpp"

namespace pontra::updater {
namespace {

namespace progress = commands::progress;
namespace us = commands::update_state;
using Clock = util::Clock;

// Sleeps until `clock` reads `until`, looking at it again at least every `recheck`.
void sleep_until(const Clock& clock, Clock::time_point until, std::chrono::milliseconds recheck) {
  for (Clock::time_point now = clock.now(); now < until; now = clock.now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, recheck));
  }
}

std::string joined_names(app::App& app) { return fmt::format("{}", fmt::join(running_session_names(app), ", ")); }

// What the installation's work ended with.
struct Ended {
  std::optional<Result<void>> result;  // none: it threw
  std::string crash;
};

}  // namespace

void close_viewer_windows(app::App& app) {
  if (!app.shell()) return;
  auto destroy = [&app] {
    ui::Shell* shell = app.shell();
    if (!shell) return;
    for (const std::string& label : shell->window_labels()) {
      if (label.starts_with("viewer-")) (void)shell->destroy(label);
    }
  };
  if (ui::is_main_thread()) {
    destroy();
  } else {
    (void)ui::run_on_main_and_wait([&] {
      destroy();
      return true;
    });
  }
}

bool install_paused(Updater& u, std::string_view version) {
  const UpdaterOptions& o = u.options();
  return u.failed_install.with([&](const std::optional<Updater::FailedInstall>& f) {
    return f && f->version == version && o.clock->now() - f->at < o.failed_retry_pause;
  });
}

void restart_program(app::App& app) {
  ui::post_to_main([&app] { app::request_restart(app); });
}

Result<void> install_release(app::App& app, const Handover& h) {
  Updater& u = updater_of(app);
  const UpdaterOptions& o = u.options();
  const Clock& clock = *o.clock;
  const std::string& version = h.release.version;

  if (u.install_alive->load()) {
    const std::string text = "instalacja nieudana: an earlier installation is still running";
    update_log(app, text);
    emit_update_progress(app, progress::Failed{version});
    set_update_status(app, us::CheckFailed{});
    return fail(text);
  }

  // The download, into memory only.
  DownloadMeter meter;
  auto bytes = download_package(o, h.release, app.context().version_text, [&](std::uint64_t n, std::uint64_t total) {
    const DownloadMeter::Step step = meter.add(n, total);
    if (step.percent) update_log(app, fmt::format("pobrano {}%", *step.percent));
    emit_update_progress(app, progress::Downloading{version, step.fraction});
  });
  Result<void> checked = bytes ? Result<void>{} : Result<void>(fail(bytes.error().message));
  if (bytes) {
    if (auto verdict = check_signature(o.pubkey, h.release.signature, *bytes, version); !verdict) {
      checked = fail(std::move(verdict).error());
    }
  }
  if (!checked) {
    const std::string text = checked.error().message;
    update_log(app, fmt::format("pobieranie nieudane: {}", text));
    emit_update_progress(app, progress::Failed{version});
    set_update_status(app, us::CheckFailed{});
    return fail(text);
  }
  auto package = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  update_log(app, fmt::format("pobrano {} B, podpis zweryfikowany", package->size()));
  InstallRequest request{.kind = o.package_kind.empty() ? std::string(package_kind()) : o.package_kind,
                         .version = version,
                         .running_version = app.context().version_text,
                         .pubkey = o.pubkey,
                         .signature = h.release.signature,
                         .bytes = package,
                         .appimage = o.appimage,
                         .temp_folders = o.temp_folders};
  // Whether it can be installed is settled while every session still runs: a refusal ends nothing.
  {
    InstallControl control;
    if (auto ok = check_installable(request, control); !ok) {
      if (!h.manual) u.failed_install.set(Updater::FailedInstall{version, clock.now()});
      const std::string text = fmt::format("instalacja nieudana: {}", ok.error().message);
      return fail(end_failed_install(app, version, text, false));
    }
  }
  const Clock::time_point wait_start = clock.now();
  u.install_now_requested.exchange(false);

  // The wait while sessions run.
  if (running_session_count(app) > 0) {
    update_log(app, fmt::format("{} pobrana, instalacja po zakończeniu sesji ({})", version, joined_names(app)));
    for (;;) {
      if (running_session_count(app) == 0) break;
      if (clock.now() - wait_start >= o.wait_limit) break;
      if (u.install_now_requested.load()) break;
      const Clock::time_point until = clock.now() + o.wait_poll;
      emit_update_progress(app, progress::Waiting{version, joined_names(app), true});
      sleep_until(clock, until, o.recheck);
    }
    if (u.install_now_requested.load()) {
      update_log(app, "zainstaluj teraz - rozłączam");
    } else if (running_session_count(app) == 0) {
      update_log(app, "brak sesji - instaluję");
    } else {
      update_log(app, "sesja trwa ponad limit czekania - instaluję z zapowiedzią");
    }
  }

  // The decision.
  const bool now = u.install_now_requested.exchange(false);
  if (now) close_viewer_windows(app);
  const std::size_t sessions = running_session_count(app);
  if (!now && sessions > 0) {
    if (std::optional<std::string> notice = countdown_notice(app, kCountdownSteps)) notify_sessions(app, *notice);
    for (int s = kCountdownSteps; s >= 1; --s) {
      const Clock::time_point until = clock.now() + o.countdown_step;
      emit_update_progress(app, progress::Countdown{version, static_cast<std::uint64_t>(s)});
      sleep_until(clock, until, o.recheck);
    }
  }
  update_log(app, fmt::format("sesje {}, przygotowanie", sessions));

  rt::Runtime* runtime = app.runtime();
  if (!runtime) return fail(end_failed_install(app, version, "instalacja przerwana: no runtime", false));
  auto install_done = std::make_shared<std::atomic<bool>>(false);
  runtime->spawn(commands::install_watchdog(app, install_done, clock, o.recheck, o.watchdog_limit));

  rt::Task prepare = runtime->spawn(prepare_update(app));
  if (!prepare.wait_for(o.prepare_limit)) {
    prepare.cancel();
    update_log(app, "przygotowanie trwało ponad 15 s - instaluję mimo to");
  }

  emit_update_progress(app, progress::Installing{version});
  update_log(app, "instaluję");

  // The installation, on a pool thread of its own, which the limit can stop.
  auto control = std::make_shared<InstallControl>();
  auto ended = std::make_shared<std::promise<Ended>>();
  std::future<Ended> outcome = ended->get_future();
  std::optional<std::string> failure;
  if (u.install_alive->exchange(true)) {
    failure = "instalacja nieudana: an earlier installation is still running";
  } else {
    std::shared_ptr<std::atomic<bool>> alive = u.install_alive;
    const bool queued = runtime->blocking().submit([request = std::move(request), control, ended, alive] {
      Ended e;
      try {
        e.result = install_package(request, *control);
      } catch (const std::exception& ex) {
        e.crash = ex.what();
      } catch (...) {
        e.crash = "unknown";
      }
      alive->store(false);
      ended->set_value(std::move(e));
    });
    if (!queued) {
      alive->store(false);
      failure = "instalacja przerwana: blocking pool is shut down";
    }
  }
  if (!failure) {
    const Clock::time_point deadline = clock.now() + o.install_limit;
    bool ready = false;
    for (Clock::time_point t = clock.now(); t < deadline; t = clock.now()) {
      const auto step = std::min<Clock::duration>(deadline - t, o.recheck);
      if (outcome.wait_for(step) == std::future_status::ready) {
        ready = true;
        break;
      }
    }
    if (!ready) ready = outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ready) {
      // The installer's whole process group goes, so a late password cannot install after the failure.
      control->stop();
      failure = "instalacja trwała ponad 45 s - przerwana";
    } else {
      Ended e = outcome.get();
      if (!e.result) {
        failure = fmt::format("instalacja przerwana: {}", e.crash);
      } else if (!*e.result) {
        failure = fmt::format("instalacja nieudana: {}", e.result->error().message);
      }
    }
  }

  // One claim, shared with the watchdog: whoever takes it brings the host back.
  bool open = false;
  const bool claimed = install_done->compare_exchange_strong(open, true);
  if (failure) {
    if (!h.manual) u.failed_install.set(Updater::FailedInstall{version, clock.now()});
    return fail(end_failed_install(app, version, *failure, claimed));
  }
  // The program file now holds the new version, also for a process of the old one that finds this release again.
  if (o.program && app.state()) record_installed(app.state()->data_dir, *o.program, version);
  update_log(app, fmt::format("zainstalowano {}, restart", version));
  if (o.restart) o.restart(app);
  return {};
}

}  // namespace pontra::updater
