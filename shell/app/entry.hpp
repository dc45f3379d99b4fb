#pragma once

// The process entry: one executable, four modes told apart by the arguments (tool runner, command line, desktop,
// and the desktop's hand-over of a second start to the running instance).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/tls.hpp"
#include "shell/config/signal_url.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::ui {
class Shell;
}

namespace pontra::app {

// What the caller of the entry decides; the program itself passes nothing.
struct EntryOptions {
  // What the host service's connections to the service trust; the built-in public authorities when empty.
  net::TrustAnchors anchors;
  // The STUN servers the host offers when the service names none; the built-in one when empty.
  std::vector<std::string> stun_servers;
  // The built-in signalling addresses and their probe (a test program points them at this machine).
  config::SignalChoice signal_choice;
  // The updater's settings instead of the configuration's (a test program keeps its updater off the network).
  std::optional<updater::UpdaterOptions> updater;
  // Called once on the main thread when the shell exists, before the event loop runs.
  std::function<void(ui::Shell&)> on_shell;
};

// Everything of the process; never returns.
[[noreturn]] void main_entry(int argc, char** argv, EntryOptions options = {});

// The toolkit backend for a session with these DISPLAY and WAYLAND_DISPLAY values: "x11" wherever an X display is
// set, "wayland" where only a Wayland display is.
const char* gdk_backend_for(const char* display, const char* wayland_display) noexcept;

// Before any thread starts: GDK_BACKEND becomes `gdk_backend_for` the session when unset;
// WEBKIT_DISABLE_DMABUF_RENDERER becomes "1" when unset and `nvidia_marker` exists. Present values, empty ones too, stay.
void prepare_environment(const std::filesystem::path& nvidia_marker = "/proc/driver/nvidia");

// Whether the variable name, upper-cased in ASCII, begins with "KRV_".
bool is_test_env_var(std::string_view name) noexcept;

// Removes every test variable from the environment, in the environment's order, and answers their names as text
// (invalid UTF-8 replaced). Values are not kept.
std::vector<std::string> remove_test_env_vars();

// The tool-runner mode's exit code when the arguments ask for it: the first "--tool-runner" (the program path
// counts too) takes the next argument as its directory; with none the code is 2. None: not this mode.
std::optional<int> tool_runner_exit(const std::vector<std::string>& args);

// The start-up sequence after the environment is prepared; never returns.
[[noreturn]] void run(int argc, char** argv, EntryOptions options = {});

}  // namespace pontra::app
