#include "engine/capture/input_guard.hpp"

#include <algorithm>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_windows.hpp"

namespace pontra::capture {
namespace {

double unit_clamp(double v) {
  if (!(v >= 0.0)) return 0.0;  // NaN too: the value comes from the viewer
  return std::min(v, 1.0);
}

}  // namespace

bool input_over_own_window(const X11State* state, bool wayland, std::uint32_t display, const InputEvent& event) {
  if (const auto* move = std::get_if<MouseMove>(&event)) {
    const auto rect = x11_monitor_rect(state, display);
    if (!rect) return false;
    const double x = rect->x + unit_clamp(move->x) * (static_cast<double>(rect->width) - 1);
    const double y = rect->y + unit_clamp(move->y) * (static_cast<double>(rect->height) - 1);
    return own_window_at(state, wayland, x, y);
  }
  if (std::holds_alternative<MouseButton>(event) || std::holds_alternative<Wheel>(event)) {
    const auto pointer = x11_pointer_position(state);
    return pointer && own_window_at(state, wayland, pointer->x, pointer->y);
  }
  const auto pid = x11_active_window_pid(state);
  return pid && is_own_pid(*pid);
}

std::optional<std::string> input_target_check(const X11State* state, bool wayland, std::uint32_t display,
                                              const InputEvent& event) {
  if (!input_over_own_window(state, wayland, display, event)) return std::nullopt;
  return input_event_text(event);
}

bool input_over_own_window(std::uint32_t display, const InputEvent& event) {
  return input_over_own_window(x11_state(), is_wayland(), display, event);
}

std::optional<std::string> input_target_check(std::uint32_t display, const InputEvent& event) {
  return input_target_check(x11_state(), is_wayland(), display, event);
}

}  // namespace pontra::capture
