#include "shell/core/guards.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

Result<void> guard(app::AppState& state, const ControlCells& cells, const util::Clock& clock,
                   std::string_view after_session) {
  const bool remote = remote_input_now(cells, clock);
  return state.sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) -> Result<void> {
    if (remote) return fail("perm.local_only");
    if (!sessions.empty()) return fail(std::string(after_session));
    return {};
  });
}

}  // namespace

ControlCells& control_cells() {
  static ControlCells cells;
  return cells;
}

bool remote_input_now(const ControlCells& cells, const util::Clock& clock) {
  return remote_input_active(cells.last_remote_input_ms->load(), clock.wall());
}

const ControlCells& cells_of(const Call& c) { return c.context().cells ? *c.context().cells : control_cells(); }
const util::Clock& clock_of(const Call& c) { return c.context().clock ? *c.context().clock : util::system_clock(); }

bool remote_input(const Call& c) { return remote_input_now(cells_of(c), clock_of(c)); }

bool remote_input_refuses(const ControlCells& cells, const util::Clock& clock) {
  return remote_input_now(cells, clock) && !cells.full_settings_control.load();
}

bool remote_input_refuses(const Call& c) { return remote_input_refuses(cells_of(c), clock_of(c)); }

bool remote_input_active(std::uint64_t last_input_ms, util::Clock::wall_time_point now) noexcept {
  if (last_input_ms == 0) return false;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < util::Clock::wall_time_point::duration::zero()) return true;
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::uint64_t ago = now_ms > last_input_ms ? now_ms - last_input_ms : 0;
  return ago <= kRemoteInputWindowMs;
}

Result<void> local_change_guard(app::AppState& state, const ControlCells& cells, const util::Clock& clock) {
  return guard(state, cells, clock, "err.access_after_session");
}
Result<void> local_change_guard(app::AppState& state) {
  return local_change_guard(state, control_cells(), util::system_clock());
}

Result<void> local_signin_guard(app::AppState& state, const ControlCells& cells, const util::Clock& clock) {
  return guard(state, cells, clock, "err.signin_after_session");
}
Result<void> local_signin_guard(app::AppState& state) {
  return local_signin_guard(state, control_cells(), util::system_clock());
}

void update_settings_control(app::AppState& state, ControlCells& cells) {
  state.sessions.with([&](const app::KeyedMap<app::SessionInfo>& sessions) {
    const bool any = !sessions.empty();
    if (any) cells.session_epoch_counter.fetch_add(1);
    const bool full = any && std::all_of(sessions.begin(), sessions.end(), [](const auto& entry) {
                        const std::optional<std::string>& access = entry.second.access;
                        return access && (*access == "own_device" || *access == "unattended");
                      });
    app::set_session_active(state.data_dir, any);
    if (cells.full_settings_control.exchange(full) != full) {
      log::info(kLog, "pełne sterowanie ustawieniami z sesji: {}", full);
    }
  });
}
void update_settings_control(app::AppState& state) { update_settings_control(state, control_cells()); }

void register_guard_commands(Registry& reg) {
  // The refusal is the answer, not a failed call: the page asks before it offers an account change.
  reg.sync("account_change_blocked", [](Call& c) -> Answer {
    auto state = c.state();
    if (!state) return state.error();
    auto blocked = local_signin_guard(**state, *c.context().cells, *c.context().clock);
    return blocked ? Answer::null() : Answer::value(json::Value(blocked.error().message));
  });
  reg.sync("remote_input_active", [](Call& c) -> Answer { return Answer::boolean(remote_input_refuses(c)); });
  reg.sync("session_epoch", [](Call& c) -> Answer {
    return Answer::json_text(std::to_string(c.context().cells->session_epoch_counter.load()));
  });
}

}  // namespace pontra::commands

namespace pontra::app {

void set_session_active(const std::filesystem::path& data_dir, bool active) {
  const std::filesystem::path marker = data_dir / "session-active";
  if (active) {
    (void)util::write_file_atomic(marker, std::to_string(::getpid()));
  } else {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  }
}

}  // namespace pontra::app
