#pragma once

// The program's links reaching the main page: each recognised value is parked in its slot (one per kind, a new
// value replaces the old) and announced to the main window, which is brought forward first. The page takes a
// parked value once with its take command, so a link handled before the page listened is not lost. The values are
// credentials or lead to a connection: none of them reaches the log, and the page asks before acting on one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/event_windows.hpp"
#include "shell/deeplink/links.hpp"

namespace pontra::app {
class App;
}
namespace pontra::commands {
class Registry;
}

namespace pontra::deeplink {

// A port on no windows at all: every window is missing and every event goes nowhere. For an application without a
// shell; tests override what they watch.
class NoWindowPort : public commands::WindowPort {};

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Empties the slot of `kind` and answers what it held.
std::optional<std::string> take_pending(LinkKind kind);

// Recognises one link and carries out its action through `port` (which may know no windows).
void handle_link(commands::WindowPort& port, std::string_view link);
// The invitation action alone.
void open_invite_from_link(commands::WindowPort& port, std::string_view link);
// The listener of "deep-link://new-url": a payload that is not a JSON array of valid absolute URLs is dropped.
void on_deep_link_event(commands::WindowPort& port, std::string_view payload);

// The links the process was started with: the arguments after the program path that are valid URLs of one of
// `schemes`, each as its serialisation.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

// The per-user desktop entry that makes the desktop hand links of `scheme` to `program`.
std::string handler_entry(const std::filesystem::path& program, std::string_view scheme);
inline constexpr std::string_view kHandlerEntryName = "pontra-url-handler.desktop";
// XDG_DATA_HOME/applications, else HOME/.local/share/applications; none without either.
std::optional<std::filesystem::path> applications_dir();
// The menu entry an installed package puts in a system folder's applications, which also hands the links to the
// program.
inline constexpr std::string_view kMenuEntryName = "pontra.desktop";
// The applications folder of each folder in XDG_DATA_DIRS (absolute ones only), else of /usr/local/share and
// /usr/share.
std::vector<std::filesystem::path> system_applications_dirs();
// True when the first menu entry found in `system_dirs` is shown, lists "x-scheme-handler/<scheme>" and starts
// `program` (an Exec command without a slash is looked for in PATH).
bool menu_entry_handles(const std::vector<std::filesystem::path>& system_dirs, const std::filesystem::path& program,
                        std::string_view scheme);
// Writes the entry into `dir` when it differs and then refreshes the desktop's handler cache with
// "update-desktop-database" when that program is present. Where a menu entry in `system_dirs` already hands the
// scheme to `program` (the program is installed from a package), no entry is written and one written before is
// removed, so none is left behind when the package is removed. Failures are silent.
void register_scheme_handler(const std::filesystem::path& dir, const std::filesystem::path& program,
                             std::string_view scheme, const std::vector<std::filesystem::path>& system_dirs = {});

// take_pending_help, take_pending_login, take_pending_invite and open_invite_link.
void register_deep_link_commands(commands::Registry& reg);

}  // namespace pontra::deeplink
