#include "shell/commands/access.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "engine/log/log.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/commands/host_start.hpp"
#include "shell/config/store.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {
namespace {

}  // namespace

std::optional<std::vector<std::string>> access_pending(app::AppState& state) {
  return state.pending_access.with([](const std::optional<app::PendingAccessChange>& held) {
    return held ? std::optional(held->labels) : std::nullopt;
  });
}

Result<void> access_resolve(app::AppState& state, bool accept, const ControlCells& cells, const util::Clock& clock,
                            const AccessResolveSteps& steps) {
  if (accept) {
    if (auto allowed = local_change_guard(state, cells, clock); !allowed) {
      log::warn(kLog, "ustawienia dostępu spoza aplikacji: zatwierdzenie odrzucone ({})", allowed.error().message);
      return allowed;
    }
  }

  // Taken out under its own lock, which is let go before the settings lock is taken.
  std::optional<app::PendingAccessChange> held =
      state.pending_access.with([](std::optional<app::PendingAccessChange>& p) { return std::exchange(p, std::nullopt); });
  if (!held) return {};

  if (accept) {
    log::info(kLog, "ustawienia dostępu spoza aplikacji zatwierdzone przy komputerze: {}", fmt::join(held->labels, ", "));
    state.config.with([&](config::Config& config) {
      config::apply_access(held->requested, config);
      config::save_config(config, state.data_dir);
      access_guard::write_account_json(state.data_dir, held->requested.account);
      access_guard::save_approved_access(state.data_dir, held->requested);
      access_guard::remove_pending_access(state.data_dir);
    });
    if (steps.restart_host) steps.restart_host();
  } else {
    log::info(kLog, "ustawienia dostępu spoza aplikacji cofnięte: {}", fmt::join(held->labels, ", "));
    access_guard::remove_pending_access(state.data_dir);
  }
  if (steps.emit_all) steps.emit_all("config-changed", "null");
  return {};
}

void register_access_commands(Registry& reg) {
  reg.sync("access_pending", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    const auto labels = access_pending(*std::get<0>(*p));
    if (!labels) return Answer::null();
    json::Value list = json::Value::array();
    for (const std::string& label : *labels) list.push(label);
    return Answer::value(list);
  });
  reg.sync("access_resolve", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<bool>("accept"));
    if (!p) return p.error();
    auto& [state, accept] = *p;
    app::App& app = c.app();
    AccessResolveSteps steps;
    steps.restart_host = [&app] { start_host(app); };
    steps.emit_all = [&app](std::string_view event, std::string payload) {
      if (ui::Shell* shell = app.shell()) shell->emit_all(std::string(event), std::move(payload));
    };
    auto done = access_resolve(*state, accept, *c.context().cells, *c.context().clock, steps);
    return done ? Answer::null() : Answer(done.error());
  });
}

}  // namespace pontra::commands
