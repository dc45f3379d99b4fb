#pragma once

// The platform's capture start: one display at a frame rate and width limit into the caller's sink, on the
// backend the desktop session calls for.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/capture/frame.hpp"
#include "engine/capture/masking.hpp"
#include "engine/capture/pipewire_lib.hpp"
#include "engine/capture/portal_thread.hpp"
#include "engine/capture/pw_capture.hpp"
#include "engine/capture/x11_capture.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

inline constexpr std::string_view kPipeWireMissing = "pipewire_missing";
// A Wayland capture start given no way to the portal.
inline constexpr std::string_view kWaylandCaptureUnavailable = "unsupported";
inline constexpr std::string_view kPortalNoStream = "portal: brak strumienia";

using PwCaptureStart =
    std::function<Result<CaptureHandle>(int fd, std::uint32_t node_id, std::uint32_t fps, std::uint32_t max_width,
                                        FrameSink sink, std::shared_ptr<void> keepalive)>;

struct WaylandCaptureOptions {
  // The PipeWire table; null when PipeWire cannot be used.
  std::function<const PipeWireLibrary*()> library = pipewire_library;
  // The portal session; unset, Wayland captures fail with kWaylandCaptureUnavailable.
  std::function<Result<std::shared_ptr<PortalSession>>()> portal;
  // The masking stage, told the display index and the stream's place; frames pass unmasked without one.
  PortalMaskingStart masking = passthrough_portal_masking;
  WindowListQuery windows;
  // The stream's capture on a duplicate of the session's descriptor.
  PwCaptureStart pw_start = [](int fd, std::uint32_t node, std::uint32_t fps, std::uint32_t max_width, FrameSink sink,
                               std::shared_ptr<void> keepalive) {
    return pw_capture_start(fd, node, fps, max_width, std::move(sink), std::move(keepalive));
  };
};

// Wayland: the portal session's stream for `display` (the first when the index is past the end) through the
// masking into `sink`; the capture keeps the session alive. Fails with "pipewire_missing" before asking the
// portal, with the portal's failure text, or "portal: brak strumienia" for a grant without streams.
Result<CaptureHandle> wayland_capture_start(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width,
                                            FrameSink sink, const WaylandCaptureOptions& options);

// X11: what x11_capture_start answers; Wayland: wayland_capture_start.
Result<CaptureHandle> capture_start(const X11State* state, std::uint32_t display, std::uint32_t fps,
                                    std::uint32_t max_width, FrameSink sink, X11CaptureOptions options = {},
                                    const WaylandCaptureOptions& wayland = {});
inline Result<CaptureHandle> capture_start(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width,
                                           FrameSink sink, X11CaptureOptions options = {}) {
  return capture_start(x11_state(), display, fps, max_width, std::move(sink), std::move(options));
}

}  // namespace pontra::capture
