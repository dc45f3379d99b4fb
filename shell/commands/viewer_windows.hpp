#pragma once

// Viewer windows: a target turned into its one normal form (a nine-digit device ID or "name@pontra"), the window
// already showing that computer brought forward or a new "viewer-*" window opened, the one-shot password, greeting
// and ticket parked under the window's label for its page, and a new window that never reports ready closed again.
//
// One open runs from its checks to its window work in one job on the main thread, so that two opens never
// interleave (two requests for one computer never make two windows).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/result.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/host_events.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {
class App;
}

namespace pontra::commands {

class Registry;

inline constexpr std::string_view kTicketPrefix = "krv_i_";
inline constexpr std::size_t kViewerMessageChars = 300;

// A device ID of nine ASCII digits, or an alias "name@pontra"; anything else fails with "err.id_format".
Result<std::string> normalize_target(std::string_view target);
// "731 604 258 - Pontra", "office.pc@pontra - Pontra".
std::string viewer_title(std::string_view normalized);
// "viewer.html?target=..." with "@" as "%40", "&q=" for one of the four qualities and "&w=" with the window mark.
std::string viewer_page(std::string_view normalized, const std::optional<std::string>& quality,
                        std::optional<std::uint32_t> window_mark);
ui::WindowSetup viewer_window_setup(std::string label, std::string_view normalized, std::string page);

// What an open reaches outward; `default_viewer_open_deps` gives the production one.
struct ViewerOpenDeps {
  WindowHop windows;
  // The further names of the target's computer (pinned device ID of an alias, aliases pinned to an ID).
  std::function<std::vector<std::string>(std::string_view normalized)> linked_targets;
  // Starts the load watchdog of a new window.
  std::function<void(const std::string& label)> start_watchdog;
  std::function<std::uint32_t()> random;
};
ViewerOpenDeps default_viewer_open_deps(app::App& app);

// The names pinned to the same computer as a normalised target (its aliases, or an alias's device ID).
std::vector<std::string> viewer_linked_targets(app::App& app, std::string_view normalized);

rt::Awaitable<Result<void>> open_viewer_window(app::App& app, ViewerWindowRequest request, ViewerOpenDeps deps);

// How long a new viewer window has to report ready; tests shorten it.
void set_viewer_load_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds viewer_load_limit();

// Waits the load limit; a window that did not report ready by then is destroyed (when it still exists), "main"
// comes forward and gets "viewer-failed". A window that reported ready and was closed meanwhile is no failure.
rt::Awaitable<void> viewer_load_watchdog(app::App& app, std::string label);

// Unminimizes, shows and focuses "main"; failures and a missing window are ignored.
void show_main_window(WindowPort& port);

void register_viewer_window_commands(Registry& reg);

}  // namespace pontra::commands
