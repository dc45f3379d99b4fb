#pragma once

// The update task: a cycle at start and 900 s after each cycle ends, one cycle at a time, manual checks and the
// server's announcements starting one at once. A cycle checks for a release, publishes the state, writes the
// update log and hands a newer release over to the download and installation (`UpdaterOptions::install`).

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {
class App;
}

namespace pontra::updater {

// The shell facility: makes the application's updater from the configuration unless one was set.
void enable_updater(app::App& app);
// Starts `update_task` on the application's runtime (when the updater has a schedule) and drops its handle.
void spawn_update_task(app::App& app);
// The schedule loop; never returns.
rt::Awaitable<void> update_task(app::App& app);
// One guarded cycle: returns at once while another runs.
rt::Awaitable<void> update_cycle(app::App& app);
// The cycle itself; blocking, so it runs on the blocking pool. The error is the cycle's failure text.
Result<void> update_run(app::App& app);

}  // namespace pontra::updater
