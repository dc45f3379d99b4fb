#pragma once

// What is on the X11 desktop: the visible top-level windows, the active window, the pointer, the compositor, the
// user's idle time and whether the clipboard holds a concealed password. Read-only except for activation. Every
// query answers empty, false or nothing without an X11 state or when the server does not answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/x11_state.hpp"

namespace pontra::capture {

struct WindowRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WindowRect&) const = default;
};

// One visible top-level window. The X11 listing fills app, title, id, the outer frame rectangle, pid and
// translucent; the other fields are for other listings and the masking.
struct WindowInfo {
  std::optional<WindowRect> alt_rect;
  std::string app;        // class part of WM_CLASS, "-" as spaces, lowercased
  std::string app_extra;  // a second descriptive text; empty on X11
  std::string title;      // _NET_WM_NAME
  std::uint64_t id = 0;
  double x = 0, y = 0, w = 0, h = 0;  // root coordinates, decorations included
  std::optional<std::string> label;   // a preset sensitivity label
  std::uint32_t pid = 0;              // _NET_WM_PID, 0 when unknown
  bool candidate = true;
  bool translucent = false;  // depth 32, or an opacity below full
  bool marker = false;
  bool no_mask = false;

  bool operator==(const WindowInfo&) const = default;
};

// Titles of this program's own overlays, which never count as the window under the pointer.
inline constexpr std::string_view kSessionFrameTitle = "Pontra session frame";
inline constexpr std::string_view kDrawingOverlayTitle = "Pontra drawing overlay";

// The application name from WM_CLASS bytes: the second non-empty NUL-separated piece, decoded as UTF-8 with
// bad sequences replaced, every "-" a space, lowercased.
std::string window_app_name(std::string_view wm_class);
// A _NET_WM_NAME value: lossy UTF-8 without trailing NULs.
std::string window_title(std::string_view net_wm_name);

// Visible top-level windows, topmost first: those of _NET_CLIENT_LIST_STACKING that are viewable and not
// hidden. An empty list when the window manager keeps no stacking list; nothing when the list cannot be read.
std::optional<std::vector<WindowInfo>> x11_window_list(const X11State* state);

// The process id of the topmost listed window containing the point, this program's overlays skipped.
std::optional<std::uint32_t> x11_window_at(const X11State* state, double x, double y);

// Whether `pid` is this program's own process.
bool is_own_pid(std::uint32_t pid);

// Whether the point lies on one of this program's windows. On X11 the window under the point decides; under
// Wayland any own window of the list containing it counts.
bool own_window_at(const X11State* state, bool wayland, double x, double y);

// The active window (0 counts as none) and the process id it names (0 when it names none).
std::optional<std::uint32_t> x11_active_window(const X11State* state);
std::optional<std::uint32_t> x11_active_window_pid(const X11State* state);

// The pointer in root coordinates.
struct PointerPosition {
  double x = 0, y = 0;
  bool operator==(const PointerPosition&) const = default;
};
std::optional<PointerPosition> x11_pointer_position(const X11State* state);

// Asks the window manager to activate `window` and waits, up to `limit`, until it is the active window.
bool x11_activate_window(const X11State* state, std::uint32_t window,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(400));

// Whether a compositing manager owns the screen-0 selection.
bool x11_compositor_running(const X11State* state);

// Time since the user's last input, from the screen-saver extension.
std::optional<std::chrono::nanoseconds> x11_idle_time(const X11State* state);

// The platform's idle-time and compositor operations: the X11 answers, or nothing and false under Wayland.
std::optional<std::chrono::nanoseconds> user_idle_time(const X11State* state);
bool compositor_running(const X11State* state);

inline std::optional<std::vector<WindowInfo>> x11_window_list() { return x11_window_list(x11_state()); }
inline std::optional<std::uint32_t> x11_window_at(double x, double y) { return x11_window_at(x11_state(), x, y); }
inline std::optional<std::uint32_t> x11_active_window() { return x11_active_window(x11_state()); }
inline std::optional<std::uint32_t> x11_active_window_pid() { return x11_active_window_pid(x11_state()); }
inline std::optional<PointerPosition> x11_pointer_position() { return x11_pointer_position(x11_state()); }
inline bool x11_activate_window(std::uint32_t window) { return x11_activate_window(x11_state(), window); }
inline bool x11_compositor_running() { return x11_compositor_running(x11_state()); }
inline std::optional<std::chrono::nanoseconds> x11_idle_time() { return x11_idle_time(x11_state()); }
inline std::optional<std::chrono::nanoseconds> user_idle_time() { return user_idle_time(x11_state()); }
inline bool compositor_running() { return compositor_running(x11_state()); }

}  // namespace pontra::capture
