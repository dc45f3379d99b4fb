#pragma once

// The updater's commands: its published state, the notice to running sessions, getting the host out of the way,
// the about facts and release notes, a check or an installation now, and the application-store pair.

#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::commands {

class Registry;

// The commands that take the host offline or reach every viewer answer only the main window.
Result<void> main_window_only(std::string_view command, std::string_view window);

void register_updater_commands(Registry& reg);

}  // namespace pontra::commands
