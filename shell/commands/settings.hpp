#pragma once

// The settings commands: the settings view the pages read, the partial settings change with its refusals, checks,
// host notifications and save, start at login, the identity the viewer page connects with (where the relay-only
// setting runs out after a day), and the device name's way to the signalling server.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/handle.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"
#include "shell/config/config.hpp"
#include "shell/config/page_records.hpp"

namespace pontra::app {
class App;
struct AppState;
}  // namespace pontra::app

namespace pontra::commands {

class Registry;
struct ControlCells;

// What the settings commands reach outward besides the state and the host; tests replace members of
// `settings_deps()` and put the old value back afterwards.
struct SettingsDeps {
  // An event with a JSON payload to every page.
  std::function<void(app::App& app, std::string_view event, std::string payload_json)> emit_all;
  std::function<void(app::App& app, bool any_active)> open_session_frames;
  std::function<void(bool enabled)> sync_autostart;
};
SettingsDeps& settings_deps();

// The 34-key settings view, compact JSON.
std::string settings_view_json(app::AppState& state);

// What the checks of a settings change look at besides the settings.
struct ChangeFacts {
  bool remote_input = false;  // remote input is active now
  bool full_control = false;  // `full_settings_control`
  std::function<bool()> any_active_session;
  std::uint64_t now_unix = 0;  // 0 for a clock before the epoch
};

// The settings after `patch`, every key checked against this working copy in the table order; the first failing
// key's error, and then nothing is changed.
Result<config::Config> patched_config(const config::Config& current, const config::ConfigPatch& patch,
                                      const ChangeFacts& facts);

// The whole change: refusals, checks, writing, notifications, save, host restart or settings push, the event and
// the device name. Blocks (a host restart may choose between servers); changes run one at a time.
Result<void> set_config(app::App& app, const config::ConfigPatch& patch, const ControlCells& cells,
                        const util::Clock& clock);

// The viewer's identity; switches the relay-only setting off once it has lasted more than 24 hours.
std::string viewer_identity(app::App& app, const util::Clock& clock);

void set_autostart(app::App& app, bool enabled);

// Marks the name pending, saves, and hands it to the signalling server through the running host; without one it
// waits for the next registration.
void push_device_name(app::App& app);
// One attempt to give the server the name; a definite answer clears the pending mark when the name is unchanged.
rt::Awaitable<void> device_name_task(app::App& app, host::HostHandle host, std::string name);

// get_config, set_config, set_autostart and viewer_identity.
void register_settings_commands(Registry& reg);

}  // namespace pontra::commands
