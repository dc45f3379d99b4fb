#pragma once

// The tray icon "main" and what its menu does: the session list with the camera, session-window and disconnect
// actions, disconnect-all, open and quit. A quit within 2,500 ms of remote input during a session counts as the
// viewer's and is refused with a notification.

#include <optional>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::app {

class App;

// Builds the icon, its tooltip and its menu; fails without the indicator library or a tray on the desktop.
// Main thread.
Result<void> create_tray(App& app);
// Rebuilds tooltip and menu from the sessions and texts; nothing without the icon. Any thread.
void refresh_tray(App& app);
// Whether the icon exists: without a tray a closed main window comes back only with a second start. Main thread.
bool tray_present();
// The tooltip last set; empty without the icon.
std::string tray_tooltip_text();

// Main thread.
void on_tray_menu_event(App& app, std::string_view id);
void tray_camera_off(App& app, std::string_view session);
// Every session (no id) or the one with exactly this id; sends End to the host service without waiting.
void tray_end_sessions(App& app, std::optional<std::string_view> session);
void tray_quit(App& app);
void tray_show_session(App& app, std::string_view session);
void tray_open(App& app);

}  // namespace pontra::app
