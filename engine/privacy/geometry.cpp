#include "engine/privacy/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace pontra::privacy {
namespace {

constexpr std::uint64_t kMarginBefore = 2;
constexpr std::uint64_t kMarginAfter = 3;

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t even_down(std::uint64_t v) { return v & ~std::uint64_t{1}; }

}  // namespace

std::vector<FrameRect> rects_to_frame_units(std::span<const Rect> rects, const Rect& display, std::uint64_t width,
                                            std::uint64_t height) {
  std::vector<FrameRect> out;
  if (!(display.w > 0) || !(display.h > 0) || width <= 1 || height <= 1) return out;
  const double sx = static_cast<double>(width) / display.w;
  const double sy = static_cast<double>(height) / display.h;
  for (const Rect& r : rects) {
    const double left = std::max(r.x, display.x);
    const double top = std::max(r.y, display.y);
    const double right = std::min(r.x + r.w, display.x + display.w);
    const double bottom = std::min(r.y + r.h, display.y + display.h);
    if (!(right - left > 0) || !(bottom - top > 0)) continue;
    const std::uint64_t x0 = to_u64(std::floor(sx * (left - display.x)));
    const std::uint64_t y0 = to_u64(std::floor(sy * (top - display.y)));
    const std::uint64_t x1 = to_u64(std::ceil(sx * (right - display.x)));
    const std::uint64_t y1 = to_u64(std::ceil(sy * (bottom - display.y)));
    const std::uint64_t fx0 = even_down(x0 > kMarginBefore ? x0 - kMarginBefore : 0);
    const std::uint64_t fy0 = even_down(y0 > kMarginBefore ? y0 - kMarginBefore : 0);
    const std::uint64_t fx1 = even_down(std::min(width, x1 > UINT64_MAX - kMarginAfter ? UINT64_MAX : x1 + kMarginAfter));
    const std::uint64_t fy1 =
        even_down(std::min(height, y1 > UINT64_MAX - kMarginAfter ? UINT64_MAX : y1 + kMarginAfter));
    if (fx0 >= fx1 || fy0 >= fy1) continue;
    const FrameRect f{fx0, fy0, fx1 - fx0, fy1 - fy0};
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

std::vector<Rect> rect_difference(const Rect& a, const Rect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  // std::min and std::max keep the first argument when the second is NaN, so a NaN in b yields a's value.
  const double iw = std::max(std::min(a.x + a.w, b.x + b.w) - left, 0.0);
  const double ih = std::max(std::min(a.y + a.h, b.y + b.h) - top, 0.0);
  if (!(iw > 0) || !(ih > 0)) return {a};
  std::vector<Rect> out;
  const auto add = [&](Rect r) {
    if (r.w > 0 && r.h > 0) out.push_back(r);
  };
  add({a.x, a.y, a.w, top - a.y});
  add({a.x, top + ih, a.w, a.y + a.h - top - ih});
  add({a.x, top, left - a.x, ih});
  add({left + iw, top, a.x + a.w - left - iw, ih});
  return out;
}

std::vector<Rect> visible_pieces(const Rect& rect, std::span<const Rect> occluders) {
  std::vector<Rect> pieces{rect};
  for (const Rect& occluder : occluders) {
    std::vector<Rect> next;
    for (const Rect& p : pieces) {
      for (const Rect& d : rect_difference(p, occluder)) {
        if (d.w > 0 && d.h > 0) next.push_back(d);
      }
    }
    if (next.size() > kMaxVisiblePieces) return {rect};
    pieces = std::move(next);
    if (pieces.empty()) break;
  }
  return pieces;
}

}  // namespace pontra::privacy
