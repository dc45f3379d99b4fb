#pragma once

// What the engine learns from the shell once at start: the application's version and the per-user data directory,
// each in a process-wide slot; and the start-up duties that run the first time a directory arrives (the restore of
// a wallpaper an earlier run left hidden, the sweep of leftover tool runs on a thread of its own, the engine's panic
// hook).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pontra::appinfo {

inline constexpr std::string_view kDefaultVersion = "0.1.0";

// Stores the version and the directory (created when missing); an empty directory empties the slot and does
// nothing else. Never fails.
void appinfo_init(std::string_view version, const std::filesystem::path& data_dir);
// The data directory, or nothing before `appinfo_init` gave one.
std::optional<std::filesystem::path> appinfo_data_dir();
// The stored version, "0.1.0" before `appinfo_init`.
std::string app_version();

// The start-up duties, replaceable so that tests can count them: the wallpaper restore for a data directory and
// the start of the leftover sweep.
struct StartupDuties {
  std::function<void(const std::filesystem::path&)> wallpaper_restore;
  std::function<void()> start_cleanup;
};
// The duties `appinfo_init` runs from now on; the defaults restore through the privacy guards and start a detached
// thread running the sweep.
void set_startup_duties(StartupDuties duties);

}  // namespace pontra::appinfo
