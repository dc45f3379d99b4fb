#pragma once

// Capture of one X11 display: a grab thread, "krv-x11-capture", copies the display's pixels at the requested
// frame rate, optionally paints the cursor in, skips pictures that did not change (but delivers one a second),
// converts each new picture to I420 and pushes it, on that thread, into the masking stage in front of the
// caller's sink. Each pass grabs the newest picture; nothing queues up behind a slow sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/capture/frame.hpp"
#include "engine/capture/masking.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

struct X11CaptureRequest {
  std::uint32_t display = 0;    // index into the monitor list; past the end means the primary monitor
  std::uint32_t fps = 30;       // 0 counts as 1
  std::uint32_t max_width = 0;  // wider pictures are scaled down to this width
  FrameSink sink;
};

struct X11CaptureOptions {
  // The masking stage; frames pass unmasked without one.
  X11MaskingStart masking = passthrough_masking;
  // The X server the grab thread connects to on its own connection; DISPLAY when empty.
  std::string display_name;
  // Time for pacing and the once-a-second delivery of a still picture.
  const util::Clock* clock = &util::system_clock();
  // Called at the end of every pass with the time left of the frame interval (zero when there is none) or the
  // pause after a failed grab. When set it replaces the thread's own wait, which ends early once the capture is
  // stopped.
  std::function<void(std::chrono::nanoseconds)> pause;
  // How long dropping the handle waits for the thread to finish its pass; after that it is left to end alone.
  std::chrono::milliseconds stop_limit{3000};
};

// Paints the cursor into captured frames when set; a process-wide switch, off at start. Answers the previous value.
bool set_cursor_in_frames(bool on);
bool cursor_in_frames();

// Starts capturing display `request.display` of `state`'s server. Fails with "brak ekranu X" when the display has
// no rectangle, or with the system's text when the thread cannot be started. Connection and grab problems show
// in the handle's last_error: "polaczenie z X" (final) and "odczyt obrazu X" (until the next good grab).
Result<CaptureHandle> x11_capture_start(const X11State* state, X11CaptureRequest request,
                                        X11CaptureOptions options = {});
inline Result<CaptureHandle> x11_capture_start(X11CaptureRequest request, X11CaptureOptions options = {}) {
  return x11_capture_start(x11_state(), std::move(request), std::move(options));
}

}  // namespace pontra::capture
