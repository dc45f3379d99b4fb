#pragma once

// The commands with which the person at this computer steers incoming and running sessions: accept or refuse a
// viewer, end a session, grant or withdraw one permission, chat, cancel a transfer, close the console, report a
// scam, mask a window, and read the shell's view of sessions and shareable windows. Each is thin: a remote-input
// guard where it has one, the shell's session record where it changes it, one command to the host service.

#include <string>
#include <vector>

#include "engine/host/cmd.hpp"

namespace pontra::app {
class App;
struct AppState;
}  // namespace pontra::app

namespace pontra::commands {

class Registry;

struct ViewerWindow {
  std::string label;
  std::string title;
};

// Puts `command` on the running host's channel without waiting; without a host, or once it has ended, it is
// dropped.
void send_to_host(app::AppState& state, host::HostCmd command);

// The open windows whose labels are in `live_viewers`, with their titles. Main thread only; none without a shell.
std::vector<ViewerWindow> open_viewer_windows(app::App& app);

// Whether the process's user may administer this computer.
bool is_admin_user();

void register_session_control_commands(Registry& reg);

}  // namespace pontra::commands
