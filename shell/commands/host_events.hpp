#pragma once

// The shell's side of host events: the conversion of each event as it comes off the host's channel, and the
// handler that keeps the shell's records in step (status, session table, camera set, parked recovery keys,
// network facts, settings), opens or raises the windows an event calls for, writes its log lines and forwards it
// to the pages as "host-event".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/host/event.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/commands/consent_queue.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/ink.hpp"

namespace pontra::app {
class App;
}

namespace pontra::commands {

struct ControlCells;

// Logs the server's errors ("signal_error") and parks the settings of "host_settings_changed" for the handler;
// every other event passes unchanged.
host::HostEvent convert_host_event(host::HostEvent event);
// The parked settings of the latest "host_settings_changed", leaving the slot empty.
std::optional<json::Value> take_pending_host_settings();

// A viewer window for a target device; the support request opens one without password, quality, message or
// ticket, in the main window's place.
struct ViewerWindowRequest {
  std::string target;
  std::optional<std::string> password;
  std::optional<std::string> quality;
  std::optional<std::string> message;
  std::optional<std::string> ticket;
  bool new_window = false;
};

// Steps whose subsystems are built elsewhere; until then each does nothing.
// Opens or brings forward the viewer window of the request's target (shell/commands/viewer_windows.hpp).
rt::Awaitable<Result<void>> open_viewer_window(app::App& app, ViewerWindowRequest request);
void open_session_frames(app::App& app, bool any_active);
void refresh_tray(app::App& app);
// Keeps a session's summary for the problem package (shell/problem/package.hpp).
void stash_keyed_json(app::App& app, std::string_view session, const json::Value& summary);

// What the handler reaches outward. `default_event_bridge` gives the production one; tests replace members.
struct EventBridge {
  WindowHop windows;
  WatchWindow watch_window_state;
  InkWindows* ink = nullptr;
  // The consent windows shown one at a time; unset: each request's window opens at once.
  ConsentQueue* consent = nullptr;
  const util::Clock* clock = nullptr;
  ControlCells* cells = nullptr;
  std::function<void(app::App&)> push_device_name;
  std::function<rt::Awaitable<Result<void>>(app::App&, ViewerWindowRequest)> open_viewer_window;
  std::function<void(app::App&, bool any_active)> open_session_frames;
  std::function<void(app::App&)> refresh_tray;
  std::function<void(app::App&, std::string_view session, const json::Value& summary)> stash_keyed_json;
  std::function<void(app::App&)> start_update_task;
};

EventBridge default_event_bridge(app::App& app);

// Handles one host event completely; the host-event task awaits it before taking the next.
rt::Awaitable<void> on_host_event(app::App& app, host::HostEvent event, EventBridge bridge);

}  // namespace pontra::commands
