#pragma once

// The masking stage of a capture stream: every frame passes through the sensitive-window scan, gets its masks
// painted in as grey stripes (or turns black while the protected-screen counter is not zero), is published for the
// viewer's privacy report and goes on to the next stage. A repaint thread per stream, "krv-mask-repain", sends the
// last frame through again when masks may have changed while no new frame comes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/capture/masking.hpp"
#include "engine/capture/x11_state.hpp"
#include "engine/privacy/scan.hpp"
#include "engine/privacy/state.hpp"
#include "engine/util/clock.hpp"

namespace pontra::privacy {

using capture::FrameSink;
using capture::I420Frame;
using capture::LastPictureQuery;
using capture::MaskPainter;
using capture::WindowListQuery;

struct MaskFilterOptions {
  const util::Clock* clock = &util::system_clock();
  // Repaint waits: during a burst after a change, while banking protection is on, otherwise.
  std::chrono::nanoseconds burst_wait = std::chrono::milliseconds(50);
  std::chrono::nanoseconds finance_wait = std::chrono::milliseconds(150);
  std::chrono::nanoseconds idle_wait = std::chrono::milliseconds(500);
  std::chrono::nanoseconds burst = std::chrono::milliseconds(600);
  WatchOptions watch;
  // Called by the repaint thread as it ends.
  std::function<void()> repaint_ended;
};

// Where a stream's display rectangle comes from; nothing keeps the rectangle it has.
using DisplaySource = std::function<std::optional<Rect>()>;

// The last frame received, unmasked. Its bytes are kept only for a stream whose capture cannot give the picture
// again (no `last_picture`).
struct LastFrame {
  std::vector<std::uint8_t> data;
  Instant captured;
  std::uint64_t width = 0, height = 0;
  std::vector<FrameRect> masks;
};

struct MaskFilter {
  std::shared_ptr<PrivacyUserGuard> user_guard;
  WindowListQuery window_list;
  MaskPainter painter;
  LastPictureQuery last_picture;
  FrameSink sink;
  std::mutex frame_mu;
  std::optional<LastFrame> last;
  std::mutex scan_mu;
  MaskScanState scan;
  std::mutex display_mu;
  Instant refreshed;
  Rect display;
  DisplaySource display_source;
  std::uint32_t key = 0;
  const util::Clock* clock = &util::system_clock();
};

// Starts masking frames for `downstream`, published under `key`; answers the sink the capture feeds.
FrameSink privacy_filter_start(FrameSink downstream, std::uint32_t key, DisplaySource display, WindowListQuery windows,
                               MaskPainter painter, LastPictureQuery last_picture, MaskFilterOptions options = {});
// One pass: a captured frame, or a repaint of the last one without a frame.
void privacy_frame_filter(MaskFilter& filter, std::optional<I420Frame> frame);
// Paints stripes 16 pixels wide in two greys over the masks' luma and neutral chroma; nothing when `data` is
// shorter than a width × height picture.
void i420_paint_masks(std::span<std::uint8_t> data, std::uint64_t width, std::uint64_t height,
                      std::span<const FrameRect> masks);

// The X11 capture's starter: the display rectangle is monitor `display` of the X11 state `x11` gives.
capture::X11MaskingStart x11_masking(std::function<const capture::X11State*()> x11, MaskFilterOptions options = {});
// The screen-cast stream's starter: the display rectangle is the one given.
capture::PortalMaskingStart portal_masking(MaskFilterOptions options = {});

}  // namespace pontra::privacy
