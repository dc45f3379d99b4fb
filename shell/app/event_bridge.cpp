// The production bridge of the host-event handler: the windows, the session frames, the tray, the problem
// package's summaries and the announced update, as the application puts them together.

#include <utility>

#include "engine/rt/runtime.hpp"
#include "engine/util/clock.hpp"
#include "shell/commands/consent_queue.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/commands/ink.hpp"
#include "shell/commands/settings.hpp"
#include "shell/core/app.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/tray_actions.hpp"
#include "shell/frame/session_frames.hpp"
#include "shell/problem/package.hpp"
#include "shell/updater/update_tasks.hpp"

namespace pontra::commands {

void open_session_frames(app::App& app, bool any_active) { frame::open_session_frames(app, any_active); }
void refresh_tray(app::App& app) { app::refresh_tray(app); }
void stash_keyed_json(app::App&, std::string_view session, const json::Value& summary) {
  problem::stash_keyed_json(session, summary);
}

EventBridge default_event_bridge(app::App& app) {
  EventBridge b;
  b.windows = shell_window_hop(app);
  b.watch_window_state = spawn_window_state_report(app);
  b.ink = &ink_windows();
  b.consent = &consent_queue();
  b.clock = &util::system_clock();
  b.cells = &control_cells();
  b.push_device_name = push_device_name;
  b.open_viewer_window = [](app::App& a, ViewerWindowRequest r) { return open_viewer_window(a, std::move(r)); };
  b.open_session_frames = open_session_frames;
  b.refresh_tray = refresh_tray;
  b.stash_keyed_json = stash_keyed_json;
  b.start_update_task = [](app::App& a) {
    if (rt::Runtime* runtime = a.runtime()) runtime->spawn(announced_update_task(a));
  };
  return b;
}

}  // namespace pontra::commands
