#pragma once

// The platform's capture start: one display at a frame rate and width limit into the caller's sink, on the
// backend the desktop session calls for.

#include <cstdint>

#include "engine/capture/frame.hpp"
#include "engine/capture/x11_capture.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

// The failure of a capture start on a Wayland session, which has no capture backend yet.
inline constexpr std::string_view kWaylandCaptureUnavailable = "unsupported";

// X11: what x11_capture_start answers. Wayland: kWaylandCaptureUnavailable, with the sink released.
Result<CaptureHandle> capture_start(const X11State* state, std::uint32_t display, std::uint32_t fps,
                                    std::uint32_t max_width, FrameSink sink, X11CaptureOptions options = {});
inline Result<CaptureHandle> capture_start(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width,
                                           FrameSink sink, X11CaptureOptions options = {}) {
  return capture_start(x11_state(), display, fps, max_width, std::move(sink), std::move(options));
}

}  // namespace pontra::capture
