// The desktop operations whose bodies are the capture module's: capture start, the own-window checks, windows,
// displays, the cursor, idle time, the compositor and the encoder probes.

#include "engine/capture/capture_start.hpp"
#include "engine/capture/input_guard.hpp"
#include "engine/capture/own_windows.hpp"
#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_capture.hpp"
#include "engine/capture/x11_cursor.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_windows.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/privacy/classify.hpp"
#include "engine/privacy/settings.hpp"

namespace pontra::platform {

Result<capture::CaptureHandle> LinuxPlatform::capture_start(std::uint32_t display, std::uint32_t fps,
                                                            std::uint32_t max_width, capture::FrameSink sink) {
  capture::X11CaptureOptions options = options_.capture;
  options.masking = privacy::x11_masking(options_.x11, options_.masking);
  capture::WaylandCaptureOptions wayland;
  wayland.portal = [this] {
    capture::PortalThreadOptions portal = options_.portal;
    portal.bus = [this] { return session_bus(); };
    portal.data_dir = options_.data_dir;
    return capture::portal_thread_start(portal);
  };
  wayland.masking = privacy::portal_masking(options_.masking);
  wayland.windows = [this] { return capture::x11_window_list(x11()); };
  return capture::capture_start(x11(), display, fps, max_width, std::move(sink), std::move(options), wayland);
}

bool LinuxPlatform::own_window_hit(std::uint32_t display, const InputEvent& event) {
  return capture::input_over_own_window(x11(), capture::is_wayland(), display, event);
}

std::optional<std::string> LinuxPlatform::own_window_reason(std::uint32_t display, const InputEvent& event) {
  return capture::input_target_check(x11(), capture::is_wayland(), display, event);
}

// Each window marked with the user's masking choice and the privacy guard's verdict.
std::vector<capture::ShareableWindow> LinuxPlatform::window_list() {
  const auto settings = privacy::privacy_settings_snapshot();
  return capture::shareable_windows(
      x11(), settings.manual_ids,
      [](std::string_view app, std::string_view app_extra, std::string_view title) -> std::optional<std::string> {
        const auto label = privacy::classify_sensitive_window(app, app_extra, title);
        if (!label) return std::nullopt;
        return std::string(*label);
      });
}

std::optional<DisplayInfo> LinuxPlatform::all_displays_entry() { return capture::x11_all_displays_entry(x11()); }

std::optional<std::chrono::milliseconds> LinuxPlatform::user_idle_time() {
  const auto idle = capture::user_idle_time(x11());
  if (!idle) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*idle);
}

std::optional<capture::CursorPosition> LinuxPlatform::cursor_position(std::uint32_t display) {
  return capture::cursor_position(x11(), capture::cursor_cache(), display);
}

std::optional<capture::CursorShape> LinuxPlatform::cursor_shape() { return capture::cursor_shape(); }

bool LinuxPlatform::compositor_running() { return capture::compositor_running(x11()); }

std::optional<capture::DisplayGeometry> LinuxPlatform::display_rect(std::uint32_t display) {
  return capture::x11_display_geometry(x11(), display);
}

bool LinuxPlatform::set_cursor_mode(bool on) { return capture::set_cursor_in_frames(on); }

// No platform (hardware) encoder exists here, so this is false; the detection still runs once per process.
bool LinuxPlatform::h264_software_ok() { return capture::hw_h264_detect(); }

std::vector<capture::HwEncoderInfo> LinuxPlatform::hw_encoders() { return capture::hw_encoders_detect(); }

}  // namespace pontra::platform
