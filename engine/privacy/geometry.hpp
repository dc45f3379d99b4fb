#pragma once

// Rectangles of the privacy guard: windows in screen pixels, masks in frame pixels, and the three operations the
// scan and the masking share.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/capture/masking.hpp"

namespace pontra::privacy {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
using capture::FrameRect;

inline constexpr std::size_t kMaxVisiblePieces = 64;

// Screen rectangles clipped to `display` and scaled into a width × height frame, widened by 2 pixels before and
// 3 after and rounded down to even coordinates; repeats are left out.
std::vector<FrameRect> rects_to_frame_units(std::span<const Rect> rects, const Rect& display, std::uint64_t width,
                                            std::uint64_t height);
// The pieces of `a` outside `b`: the bands above and below, then the parts left and right of the overlap.
std::vector<Rect> rect_difference(const Rect& a, const Rect& b);
// The pieces of `rect` that none of `occluders` covers; the whole rectangle when more than 64 pieces result.
std::vector<Rect> visible_pieces(const Rect& rect, std::span<const Rect> occluders);

}  // namespace pontra::privacy
