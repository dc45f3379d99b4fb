#include "engine/session/display_mode.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace pontra::session {
namespace {

// 1 for the same shape, smaller the more the two width-to-height ratios differ.
double similarity(double x, double y) { return std::min(x / y, y / x); }

}  // namespace

std::optional<platform::DisplayMode> choose_display_mode(std::span<const platform::DisplayMode> modes, std::uint32_t vw,
                                                         std::uint32_t vh, std::uint32_t dw, std::uint32_t dh) {
  if (vw >= dw && vh >= dh) return std::nullopt;
  const double r_view = static_cast<double>(vw) / std::max<double>(vh, 1);
  const double r_disp = static_cast<double>(dw) / std::max<double>(dh, 1);
  const std::uint64_t dw80 = std::uint64_t{dw} * 4 / 5;
  const std::uint64_t dh80 = std::uint64_t{dh} * 4 / 5;
  if (similarity(r_disp, r_view) >= 0.85 && vw >= dw80 && vh >= dh80) return std::nullopt;

  const bool large = dw >= 1920 && dh >= 1080 && vw >= 1600 && vh >= 900;
  const std::uint32_t min_w = large ? 1920 : 800;
  const std::uint32_t min_h = large ? 1080 : 600;

  std::optional<platform::DisplayMode> best;
  double best_score = 0;
  for (const auto& m : modes) {
    if (m.w < min_w || m.w > dw || m.w > vw || m.h < min_h || m.h > dh || m.h > vh) continue;
    const double f = similarity(static_cast<double>(m.w) / m.h, r_view);
    const double score = std::pow(f, 4) * m.w * m.h;
    // Total order: a later candidate replaces the best on an equal score.
    if (!best || std::strong_order(score, best_score) >= 0) {
      best = m;
      best_score = score;
    }
  }
  if (!best || (best->w == dw && best->h == dh)) return std::nullopt;
  return best;
}

}  // namespace pontra::session
