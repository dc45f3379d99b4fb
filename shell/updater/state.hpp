#pragma once

// What the pages and the people in sessions learn of the updater: the published state and its event, the
// progress event, the update log, the notice to running sessions, the running sessions' count and names, and
// getting the host service out of the way before an installation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::updater {

inline constexpr std::string_view kUpdateLogTarget = "dunmar_remote_lib::updater";

// Appends "<unix seconds> v<version> <text>\n" to logs/update.log in the data directory (folder made when
// missing) and logs the text as "aktualizacja: {}". Every failure is silent: the line is then lost.
void update_log(const std::filesystem::path& data_dir, std::string_view version, std::string_view text,
                const util::Clock& clock = util::system_clock());
// The same for the application: its data directory, version and the updater's clock; nothing without a state.
void update_log(app::App& app, std::string_view text);

// The updater of the application. Where `enable_updater` did not run (a part of the program under test) one
// without endpoints or schedule is made on first use.
Updater& updater_of(app::App& app);
// Makes the application's updater from the configuration unless it has one.
void make_updater(app::App& app);

// Replaces the state slot, then sends "update-status" with it to every window.
void set_update_status(app::App& app, UpdateState state);
UpdateState update_status(app::App& app);
// Sends "update-state" with the progress record to every window.
void emit_update_progress(app::App& app, const UpdateProgress& progress);

// An installation that did not happen: the text to the update log, "failed" for the version, `check_failed`,
// and the host service started again (unless `restart_host` is false: the watchdog already did). Gives the text back.
std::string end_failed_install(app::App& app, std::string_view version, std::string_view failure,
                               bool restart_host = true);

// The stored notice with every "{s}" replaced by `seconds`; none when no notice was ever set.
std::optional<std::string> countdown_notice(app::App& app, std::uint64_t seconds);

// Queues `text` as a chat message to every active session's viewer; nothing without a host service.
void notify_sessions(app::App& app, const std::string& text);

// Active host sessions plus viewer windows with a live connection; callable from any thread.
std::size_t running_session_count(app::App& app);
// Their names: each active session's "from_name" (its "from_id" when empty), then each live viewer window's title
// without its trailing " - Pontra" suffixes.
std::vector<std::string> running_session_names(app::App& app);

// Asks the host to store the viewers' reconnection windows and end its sessions (waiting at most 1.5 s), asks
// every window but "main" to close, takes the host handle out and tells that host to stop.
rt::Awaitable<void> prepare_update(app::App& app);

}  // namespace pontra::updater
