#include "engine/capture/capture_start.hpp"

#include "engine/capture/session_type.hpp"

namespace pontra::capture {

Result<CaptureHandle> capture_start(const X11State* state, std::uint32_t display, std::uint32_t fps,
                                    std::uint32_t max_width, FrameSink sink, X11CaptureOptions options) {
  if (is_wayland()) return fail(std::string(kWaylandCaptureUnavailable));
  return x11_capture_start(state, X11CaptureRequest{display, fps, max_width, std::move(sink)}, std::move(options));
}

}  // namespace pontra::capture
