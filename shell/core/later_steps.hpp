#pragma once

// Steps of the start-up, the run events and the second start whose subsystems are built elsewhere. Each has its
// final name and place in the sequence; until its subsystem fills it in it does nothing (or the least that keeps
// the sequence sound, as noted).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/event.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"
#include "shell/config/config.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/clipx_state.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::ui {
class CommandTable;
}

namespace pontra::app {

class App;

// The managed transfer states, created empty by the shell builder.
using ClipX = clipx::ClipX;
using FmX = fmx::FmX;

enum class DragPhase { enter, over, drop, leave };
struct DragEvent {
  DragPhase phase = DragPhase::drop;
  std::vector<std::string> paths;
};

// Tool-runner mode for `dir`; answers the process exit code (always 2: no tools run on this platform).
int tool_runner_main(std::string_view dir);

// Shell facilities, in the builder's order.
void enable_page_http(App& app);
void enable_notifications(App& app);
void enable_dialogs(App& app);
void enable_deep_link_scheme(App& app);
void enable_process_control(App& app);
void enable_autostart(App& app);
// The command dispatcher: fills the table of application commands (shell/app/command_table.cpp).
void invoke_handler(App& app, ui::CommandTable& commands);

// The engine's application information: the version and the data directory (created when missing), and the
// engine's start-up duties the first time.
void appinfo_init(std::string_view version, const std::filesystem::path& data_dir);
// The session marker file: present, holding the process id, while a session is known (shell/core/guards.cpp).
void set_session_active(const std::filesystem::path& data_dir, bool active);

// The check of a signed banking-site list: the list version, or a short code ("old": not newer than the list in
// use).
Result<std::uint64_t> finance_list_update(std::string_view payload, std::string_view sig, std::string_view kid);
// Starts the daily refresh of the signed banking-site list from the service of `signal_url`.
void finance_list_task(App& app, std::string signal_url);

// Deep links.
std::vector<std::string> startup_deep_links(App& app);
void handle_deep_link(App& app, std::string_view url);
void register_deep_link_listener(App& app);
// A second start with one link: it becomes the current link and "deep-link://new-url" goes to the listener.
void deep_link_new_url(App& app, const std::string& url);

void register_global_shortcuts(App& app);
Result<void> create_tray(App& app);
void sync_autostart(bool enabled);

// The second start's settings reload.
void reload_config_from_cli(App& app);

// Run-event steps of other subsystems.
void rec_finish_window(std::string_view label);
// At the exit: every recording still open is closed (shell/rec).
void rec_finish_all();
// A drag over a viewer window: "clipx-drag" to that window, a drop registers a pick (shell/clipx).
void on_clipx_drag(App& app, std::string_view label, const DragEvent& event);

}  // namespace pontra::app
