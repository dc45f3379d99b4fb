#pragma once

// The viewer's recordings: one fragmented MP4 recorder per window label in a registry for the whole process, fed
// by the page with encoded frames; the recordings folder (the `record_dir` setting, else the videos folder joined
// with "Pontra"), its picker and the commands that open it and play, reveal or describe one recording in it; and
// `host_record`, which asks the host service to record a session on this computer.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}
namespace pontra::commands {
class Registry;
}

namespace pontra::rec {

inline constexpr std::string_view kRecLog = "dunmar_remote_lib::rec";
inline constexpr std::size_t kBaseNameChars = 120;

// The page's name as a file base name: the nine characters and control characters become "-", Unicode white
// space and then dots are trimmed at both ends, the first 120 characters are kept; "Pontra" when nothing is left.
std::string rec_base_name(std::string_view name);

// The folder in use, created with its parents when missing (a failure is left to whoever writes there). A set
// `record_dir` is used as it is, even when empty.
std::filesystem::path rec_folder(app::AppState& state);
// The canonical path of a recording (extension exactly "mp4") that this program kept a record of, wherever it
// lies, or that lies inside the canonical recordings folder: "not_found" when `path` does not resolve, the
// system's text when the folder does not, else "not_recording".
Result<std::filesystem::path> rec_path_check(app::AppState& state, std::string_view path);

// The recordings this program finished, kept in "recordings.json" of the data directory so that History can list
// and play them wherever they were written: one entry per recording with the session it belongs to ("" for the
// viewer's own, which the viewer's journal lists) and the canonical paths of its files, newest last.
inline constexpr std::size_t kKeptRecordings = 1000;
void rec_remember(const std::filesystem::path& data_dir, std::string_view session,
                  const std::vector<std::string>& files);
// The kept files of the host's recordings of `session`, in the order they were finished.
std::vector<std::string> rec_kept_files(const std::filesystem::path& data_dir, std::string_view session);

// The registry's operations for the window `label`.
std::filesystem::path rec_start(app::AppState& state, const std::string& label, std::string_view name);
// True while the recording waits for its first key frame; false without a recording. The writer's error text.
Result<bool> rec_push(const std::string& label, std::span<const std::uint8_t> frame, std::uint64_t ts_us);
std::vector<std::string> rec_stop(const std::string& label);
// Closes the window's recording without telling anyone.
void rec_finish_window(std::string_view label);
// Closes every recording still registered, so that none loses its last fragment when the process ends.
void rec_finish_all();

void register_rec_commands(commands::Registry& reg);

}  // namespace pontra::rec
