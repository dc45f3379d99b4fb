// The second start's settings reload: a change made on the command line meets the access guard here. Weakening
// changes are never taken over silently: refused while a connection or remote input runs, otherwise held for the
// person at the computer. Everything else of the file is applied.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/log.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/access_guard/weakening.hpp"
#include "shell/commands/settings.hpp"
#include "shell/config/store.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/setup.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {
namespace {

constexpr std::string_view kReloadLog = "app";
constexpr std::string_view kRefused = "odrzucone - trwa połączenie albo zdalne wejście";
constexpr std::string_view kParked = "czeka na zatwierdzenie przy komputerze";

void emit_all(App& app, std::string_view event) {
  if (const auto& emit = commands::settings_deps().emit_all) emit(app, event, "null");
}

void bring_main_forward(App& app) {
  if (!main_window(app)) return;
  ui::Shell& shell = *app.shell();
  (void)shell.show(kMainLabel);
  (void)shell.unminimize(kMainLabel);
  (void)shell.focus(kMainLabel);
}

}  // namespace

void reload_config_from_cli(App& app) {
  AppState* state = app.state();
  if (!state) return;
  const std::filesystem::path& dir = state->data_dir;

  // 2-4. The requested settings (the running guard flag kept), their access settings and the approved ones.
  config::Config requested = config::load_config(dir);
  requested.access_guard = state->config.with([](const config::Config& c) { return c.access_guard; });
  const json::Value account = access_guard::read_account_json(dir);
  const config::Access wanted = config::access_from_config(requested, account);
  config::Access approved = access_guard::read_access_json(dir).value_or(
      state->config.with([&](const config::Config& c) { return config::access_from_config(c, account); }));

  // 5-6. Weakening changes are held back; they wait at the computer unless the guard refuses them outright.
  const bool guard_allows = static_cast<bool>(commands::local_change_guard(*state));
  const std::vector<std::string> labels = access_guard::access_change_labels(approved, wanted);
  config::Access effective = wanted;
  std::optional<PendingAccessChange> parked;
  std::string_view outcome;
  if (!labels.empty()) {
    effective = access_guard::revert_weakening(approved, wanted);
    if (guard_allows) {
      parked = PendingAccessChange{wanted, labels};
      outcome = kParked;
    } else {
      outcome = kRefused;
    }
  }

  // 7-9.
  config::apply_access(effective, requested);
  const bool account_held_back = !(effective.account == wanted.account);
  if (account_held_back) {
    const bool told = state->host.with([](std::optional<host::HostHandle>& host) {
      if (host) host->send(host::cmd::AccountFileChanged{});
      return host.has_value();
    });
    if (!told) access_guard::write_account_json(dir, effective.account);
  }
  if (!(effective == wanted)) log::warn(kReloadLog, "konfiguracja z wiersza poleceń: osłabienie dostępu {}", outcome);

  // 10-12.
  const bool name_changed = state->config.with([&](const config::Config& c) { return c.name != requested.name; });
  log::info(kReloadLog, "konfiguracja wczytana ponownie (wiersz poleceń)");
  state->config.with([&](config::Config& c) { c = requested; });

  // 13. The host-side settings, in this order, none awaited.
  const bool account_accepted = !(effective.account == approved.account);
  state->host.with([&](std::optional<host::HostHandle>& host) {
    if (!host) return;
    host->send(host::cmd::SetPasswordHash{requested.unattended_password_hash});
    host->send(host::cmd::SetAllowList{requested.unattended_allow});
    host->send(host::cmd::SetOwnDevicesNoPassword{!requested.ask_own_devices});
    host->send(host::cmd::SetOwnDeviceFiles{!requested.ask_own_device_files});
    host->send(host::cmd::SetKeepAwake{requested.keep_awake});
    host->send(host::cmd::SetIdleProtection{std::chrono::seconds(std::uint64_t{requested.idle_minutes} * 60),
                                            requested.lock_on_end});
    if (account_accepted) host->send(host::cmd::LoadAccount{(dir / access_guard::kAccountFile).string()});
  });

  // 14-18.
  persist_settings(*state);
  // The binding approved is the effective one, not the file read again: a host told of a held-back binding rewrites
  // the file in its own time, and until then the file still holds the binding nobody approved.
  access_guard::save_approved_access(dir, state->config.with([&](const config::Config& c) {
    return config::access_from_config(c, effective.account);
  }));
  if (app.host_wiring.enable_codec) app.host_wiring.enable_codec(dir, requested.openh264);
  if (const auto& sync = commands::settings_deps().sync_autostart) sync(requested.autostart);
  if (name_changed) commands::push_device_name(app);

  // 19-20. A held change replaces an earlier one and is kept on disk like the start-up check's, so a restart before
  // the decision does not lose it.
  if (parked) {
    access_guard::write_pending_access(dir, parked->requested);
    state->pending_access.set(std::move(parked));
    bring_main_forward(app);
    emit_all(app, "access-pending");
  }
  emit_all(app, "config-changed");
}

}  // namespace pontra::app
