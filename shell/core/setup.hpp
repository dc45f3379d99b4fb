#pragma once

// The setup hook: the rest of the desktop start once the event loop runs, and the small pieces it is made of.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::app {

class App;

inline constexpr std::string_view kMainLabel = "main";

// The main window's label when that window exists and shows a page; none otherwise.
std::optional<std::string_view> main_window(const App& app);

// Runs once on the main thread before any run event is handled. May end the process with 0 ("--reload-config"
// without a running instance); an error ends the start.
Result<void> setup_app(App& app, std::vector<std::string> removed_test_vars);

// The removed variables as a bracketed list of quoted names: ["KRV_A", "krv_b"].
std::string quoted_list(const std::vector<std::string>& names);

struct WindowSize {
  double width = 0;
  double height = 0;
};
// The main window's logical size on a monitor of that physical size and scale: 90 % by 85 %, at most 1100 by
// 760, at least 720 by 520 (the lower bounds win on a small screen).
WindowSize main_window_size(double physical_width, double physical_height, double scale);

// The update log's start line for the text read from `last_version` (empty when missing or unreadable).
std::string start_line(std::string_view previous, std::string_view version, bool background);

// Appends the start line to the update log and writes the running version into `last_version`.
void record_start(const std::filesystem::path& data_dir, std::string_view version, bool background,
                  const util::Clock& clock = util::system_clock());

}  // namespace pontra::app
