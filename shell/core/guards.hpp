#pragma once

// Refusals of security-relevant changes that do not come from the person at this computer: while a viewer steers
// the input (an input injected in the last 2,500 ms) and while any session is known (a waiting request counts).
// Beside them the process-wide cells every remote-input check reads, and the keeping of those cells and of the
// session marker file in step with the session table.

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Call;
class Registry;

struct ControlCells {
  // Unix milliseconds of the last input a viewer injected; 0 while none has been. Every host service gets this
  // cell and its sessions write it.
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Every known session was admitted as one of the owner's own devices or through unattended access.
  std::atomic<bool> full_settings_control{false};
  // Grows by one each time the session table is brought in line while it holds a session.
  std::atomic<std::uint64_t> session_epoch_counter{0};
};

// The process's cells.
ControlCells& control_cells();

inline constexpr std::uint64_t kRemoteInputWindowMs = 2'500;

// Whether an input at `last_input_ms` still counts as remote input at `now`. A clock set back before the epoch
// counts as active while an input is stored.
bool remote_input_active(std::uint64_t last_input_ms, util::Clock::wall_time_point now) noexcept;
// The rule on the cell's last input at the clock's wall time.
bool remote_input_now(const ControlCells& cells, const util::Clock& clock);
// The remote-input cells and the clock a call's glue was given, else the process's.
const ControlCells& cells_of(const Call& c);
const util::Clock& clock_of(const Call& c);
// The rule for a command's call, on the cells and clock of its context.
bool remote_input(const Call& c);
// The remote-input refusal of the security commands: the rule holds while `full_settings_control` is clear.
bool remote_input_refuses(const ControlCells& cells, const util::Clock& clock);
bool remote_input_refuses(const Call& c);

// Access settings: fails with "perm.local_only" during remote input, else with "err.access_after_session" while
// the session table is not empty. Takes only the session table's lock; `full_settings_control` does not lift it.
Result<void> local_change_guard(app::AppState& state, const ControlCells& cells, const util::Clock& clock);
Result<void> local_change_guard(app::AppState& state);
// Sign-in secrets: the same rule, with "err.signin_after_session".
Result<void> local_signin_guard(app::AppState& state, const ControlCells& cells, const util::Clock& clock);
Result<void> local_signin_guard(app::AppState& state);

// After the session table changed: counts the epoch, writes or removes the marker file and sets
// `full_settings_control`.
void update_settings_control(app::AppState& state, ControlCells& cells);
void update_settings_control(app::AppState& state);

// `account_change_blocked`, `remote_input_active` and `session_epoch`.
void register_guard_commands(Registry& reg);

}  // namespace pontra::commands
