#pragma once

// The decision at the computer on an access change the guard held at start (shell/access_guard): the list of the
// weakened settings, and their approval or refusal.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;
struct ControlCells;

// The label keys of the held change, or none when nothing is held. The change stays held.
std::optional<std::vector<std::string>> access_pending(app::AppState& state);

// What a decision does outside the files: the host restart after an approval and the page event to every window.
struct AccessResolveSteps {
  std::function<void()> restart_host;
  std::function<void(std::string_view event, std::string payload_json)> emit_all;
};

// Approval (`accept`) first passes `local_change_guard`; a refusal by it is the error and the change stays held.
// Otherwise the held change is taken out: approved, its settings go into the configuration and every file and the
// host restarts; refused, it is dropped and the reverted settings stay. Either way "config-changed" goes to every
// window. With nothing held nothing happens.
Result<void> access_resolve(app::AppState& state, bool accept, const ControlCells& cells, const util::Clock& clock,
                            const AccessResolveSteps& steps);

// `access_pending` and `access_resolve`, into `reg`.
void register_access_commands(Registry& reg);

}  // namespace pontra::commands
