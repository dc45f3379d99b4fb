#pragma once

// Start at login: a systemd user unit bound to the graphical session when the user's systemd runs one, else an XDG
// autostart entry; both start the program with "--background". Every failure is silent: the next start tries again.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::autostart {

// Each "systemctl" child gets this long; one that overruns is killed and counts as failed.
inline constexpr std::chrono::milliseconds kSystemctlLimit{10'000};

// Which file a quoted path goes into: the two expand different characters.
enum class ExecFile { unit, desktop_entry };

// The path as text (invalid UTF-8 replaced) in double quotes, with "\" doubled, '"' as '\"' and "%" as "%%"; "$"
// is "$$" in a unit (systemd expands variables) and "\$" in an autostart entry, where "`" becomes "\`" too.
std::string quote_exec_arg(std::string_view path, ExecFile file);

std::string unit_content(std::string_view quoted);
std::string entry_content(std::string_view quoted);

// "systemctl --user <args>", output discarded, standard input inherited; true when it exited with status 0 in time.
bool systemctl_user(const std::vector<std::string>& args, std::chrono::milliseconds limit = kSystemctlLimit);

// XDG_CONFIG_HOME when set and not empty, else HOME/.config; none without either.
std::optional<std::filesystem::path> config_dir();
// APPIMAGE when present (also empty), else `executable`.
std::filesystem::path program_path(const std::filesystem::path& executable);

inline constexpr std::string_view kUnitName = "pontra.service";
std::filesystem::path unit_path(const std::filesystem::path& config);
std::filesystem::path entry_path(const std::filesystem::path& config);

// Brings the unit and the entry in line with `enabled` for the program at `executable`.
void sync_autostart_for(const std::filesystem::path& executable, bool enabled);

// Replaces `path` with `content` through a temporary file beside it, default permissions; false on failure.
bool write_text_file(const std::filesystem::path& path, std::string_view content);
// The file's whole text, none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace pontra::autostart
