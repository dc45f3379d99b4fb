#pragma once

// The rest of a cycle that found a newer release: the download with its signature check, the wait while sessions
// run, the decision, the preparation of the host service, the installation under its limit and watchdog, and the
// restart. Blocking: it runs inside `update_run` on the blocking pool.

#include "engine/util/result.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::updater {

// The cycle's result: nothing, or the failure's text (already logged, published and answered with the host back).
Result<void> install_release(app::App& app, const Handover& handover);

// Whether an automatic cycle leaves `version` alone: its installation failed, or was refused, within the pause.
bool install_paused(Updater& u, std::string_view version);

// Destroys every window whose label begins with "viewer-" (no close request). Any thread.
void close_viewer_windows(app::App& app);

// The shell's restart, asked for on the main thread.
void restart_program(app::App& app);

}  // namespace pontra::updater
