#pragma once

// The frame over every screen while a session is active: one transparent, click-through window per monitor
// ("frame-0", "frame-1", ...) laid exactly over it, and a follow-up task that keeps the set in line with the
// monitors while sessions last.

#include <chrono>
#include <string>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/core/app.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::frame {

inline constexpr std::string_view kFrameLabelPrefix = "frame-";

// In-process settings; tests shorten the period and replace the desktop checks.
struct FrameSettings {
  std::chrono::milliseconds period{std::chrono::seconds(3)};
  // Whether frames can be shown at all: an X11 session (not Wayland) with a compositing manager.
  std::function<bool()> desktop_allows;
};
FrameSettings& frame_settings();

// Brings the frame windows in line with `want` and the setting `session_frame`; never fails. Starts the follow-up
// task when frames are wanted and none runs. Callable from the main thread and from tasks; calls never interleave.
void open_session_frames(app::App& app, bool want);

// True when at least one known session is active.
bool any_session_active(app::AppState& state);

// Moves and sizes one frame window onto one monitor; an unchanged frame is not touched. On the main thread.
Result<void> place_frame(ui::Shell& shell, std::string_view label, const ui::Monitor& monitor);

}  // namespace pontra::frame
