#pragma once

// The privacy masking stage that capture backends put in front of their caller's sink. The masking itself lives
// above capture; the caller of a capture start hands its starter in, and without one frames pass unmasked.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/capture/x11_windows.hpp"

namespace pontra::capture {

using WindowListQuery = std::function<std::optional<std::vector<WindowInfo>>()>;
// The masking's second query; capture answers it with 0.
using SecondQuery = std::function<std::uint64_t()>;

// Starts masking for one X11 capture of `display`, masking over the rectangle of `rect_display`, and returns the
// sink the backend feeds; every frame pushed into it reaches `downstream` masked (or is dropped).
using X11MaskingStart = std::function<FrameSink(FrameSink downstream, std::uint32_t display, std::uint32_t rect_display,
                                                WindowListQuery windows, SecondQuery second)>;

inline FrameSink passthrough_masking(FrameSink downstream, std::uint32_t, std::uint32_t, WindowListQuery, SecondQuery) {
  return downstream;
}

}  // namespace pontra::capture
