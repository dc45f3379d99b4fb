#pragma once

// Screen-like pictures for the video benchmarks: a desktop with a flat background, a panel, rows of text-like
// glyphs, and one window of text moving across by 8 pixels a frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/capture/frame.hpp"

namespace pontra::capture {

inline constexpr int kScreenFrames = 60;

inline std::vector<I420Frame> screen_frames(std::size_t w, std::size_t h, int count = kScreenFrames) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> page(w * h, 235);
  for (std::size_t y = 0; y < h / 12; ++y)
    for (std::size_t x = 0; x < w; ++x) page[y * w + x] = 60;  // a flat panel
  for (std::size_t row = h / 8; row + 12 < h; row += 18)
    for (std::size_t x = 16; x + 8 < w / 2; x += 8)
      if (rng() % 5 != 0)
        for (std::size_t gy = 0; gy < 10; ++gy)
          for (std::size_t gx = 0; gx < 6; ++gx)
            if (rng() % 3 == 0) page[(row + gy) * w + x + gx] = 20;  // glyph strokes
  const std::size_t ww = w / 3, wh = h / 3;
  std::vector<std::uint8_t> window(ww * wh, 250);
  for (std::size_t y = 4; y + 10 < wh; y += 16)
    for (std::size_t x = 4; x + 6 < ww; x += 7)
      for (std::size_t gy = 0; gy < 9; ++gy)
        for (std::size_t gx = 0; gx < 5; ++gx)
          if (rng() % 3 == 0) window[(y + gy) * ww + x + gx] = 30;
  std::vector<I420Frame> frames;
  for (int n = 0; n < count; ++n) {
    I420Frame f{std::vector<std::uint8_t>(w * h * 3 / 2, 128), w, h, {}};
    std::memcpy(f.data.data(), page.data(), w * h);
    const std::size_t ox = (w / 2 + static_cast<std::size_t>(n) * 8) % (w - ww), oy = h / 4;
    for (std::size_t y = 0; y < wh; ++y) std::memcpy(&f.data[(oy + y) * w + ox], &window[y * ww], ww);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace pontra::capture
