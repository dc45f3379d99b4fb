#pragma once

// Monitors of the X11 screen, the rectangle of one display or of the whole desktop, and the display list offered
// to the viewer. Every query reads the server's current layout; without an X11 state the answers are empty.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/capture/screen_info.hpp"
#include "engine/capture/x11_state.hpp"

namespace pontra::capture {

struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  bool operator==(const MonitorRect&) const = default;
};

// Active RANDR monitors without the zero-sized ones, primary first, then left to right, then top to bottom
// (stable). Without RANDR, or when no monitor is left, the root window as one primary monitor.
std::vector<MonitorRect> x11_monitors(const X11State* state);

// Display n of `monitors`: the primary (first) one when n is past the end, and the bounding box of all of them
// for kAllDisplays.
std::optional<MonitorRect> monitor_rect_in(const std::vector<MonitorRect>& monitors, std::uint32_t n);
std::optional<MonitorRect> x11_monitor_rect(const X11State* state, std::uint32_t n);

// "Display 1", "Display 2", ... in monitor order, with even sizes as the capture produces them.
std::vector<ScreenInfo> x11_display_list(const X11State* state);

// The combined entry for all displays: only on X11 and only with more than one monitor.
std::optional<ScreenInfo> x11_all_displays_entry(const X11State* state);

// The desktop rectangle of display n as x, y, width, height; nothing on Wayland or without a rectangle.
struct DisplayGeometry {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayGeometry&) const = default;
};
std::optional<DisplayGeometry> x11_display_geometry(const X11State* state, std::uint32_t n);

// The same queries on the process's shared state.
inline std::vector<MonitorRect> x11_monitors() { return x11_monitors(x11_state()); }
inline std::optional<MonitorRect> x11_monitor_rect(std::uint32_t n) { return x11_monitor_rect(x11_state(), n); }
inline std::vector<ScreenInfo> x11_display_list() { return x11_display_list(x11_state()); }
inline std::optional<ScreenInfo> x11_all_displays_entry() { return x11_all_displays_entry(x11_state()); }
inline std::optional<DisplayGeometry> x11_display_geometry(std::uint32_t n) {
  return x11_display_geometry(x11_state(), n);
}

}  // namespace pontra::capture
