#pragma once

// The privacy masking stage that capture backends put in front of their caller's sink. The masking itself lives
// above capture; the caller of a capture start hands its starter in, and without one frames pass unmasked.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/capture/x11_windows.hpp"

namespace pontra::capture {

// A mask in frame pixels. The masking makes only even coordinates and sizes.
struct FrameRect {
  std::uint64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const FrameRect&) const = default;
};

using WindowListQuery = std::function<std::optional<std::vector<WindowInfo>>()>;
// Paints masks into a frame whose picture is kept elsewhere (a frame without bytes); false when it cannot, and
// the frame is then dropped rather than sent unmasked.
using MaskPainter = std::function<bool(I420Frame& frame, std::span<const FrameRect> masks)>;

// The painter of the Linux capture paths: their frames always carry their bytes, so it never paints.
inline bool no_mask_painter(I420Frame&, std::span<const FrameRect>) { return false; }

// The unmasked picture of the frame the capture delivered last, made again from what the capture keeps of it;
// nothing before the first frame. A capture that answers it spares the masking a copy of every frame, which it
// would otherwise keep for repainting the masks while no new frame comes.
using LastPictureQuery = std::function<std::optional<I420Frame>()>;

// Starts masking for one X11 capture published under `key`, masking over the rectangle of monitor `display`, and
// returns the sink the backend feeds; every frame pushed into it reaches `downstream` masked (or is dropped).
using X11MaskingStart =
    std::function<FrameSink(FrameSink downstream, std::uint32_t key, std::uint32_t display, WindowListQuery windows,
                            MaskPainter painter, LastPictureQuery last_picture)>;
// The same for a screen-cast stream whose place on the screen is known up front.
using PortalMaskingStart = std::function<FrameSink(FrameSink downstream, std::uint32_t key, WindowRect display,
                                                   WindowListQuery windows, MaskPainter painter)>;

inline FrameSink passthrough_masking(FrameSink downstream, std::uint32_t, std::uint32_t, WindowListQuery, MaskPainter,
                                     LastPictureQuery) {
  return downstream;
}
inline FrameSink passthrough_portal_masking(FrameSink downstream, std::uint32_t, WindowRect, WindowListQuery,
                                            MaskPainter) {
  return downstream;
}

}  // namespace pontra::capture
