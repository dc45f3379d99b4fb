#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/capture/i420.hpp"
#include "engine/capture/i420_internal.hpp"

namespace pontra::capture {

// Each step is the plain form of the conversion: the column table, then per destination row the box averages
// into one of two row buffers, luma at once, chroma after every odd row from the averaged pixels of both rows.
I420Frame video_to_i420_reference(const BgrxImage& src, std::size_t dw, std::size_t dh) {
  I420Frame frame = detail::blank_frame(dw, dh);
  frame.captured = std::chrono::steady_clock::now();
  if (dw == 0 || dh == 0 || !detail::source_complete(src)) return frame;

  const std::size_t sw = src.width;
  const std::size_t sh = src.height;
  const std::size_t cw = dw / 2;
  std::uint8_t* y_plane = frame.data.data();
  std::uint8_t* u_plane = y_plane + dw * dh;
  std::uint8_t* v_plane = u_plane + cw * (dh / 2);

  struct Range {
    std::size_t lo, hi;
  };
  auto cover = [](std::size_t i, std::size_t src_n, std::size_t dst_n) {
    Range r{std::min(i * src_n / dst_n, src_n - 1), std::min((i + 1) * src_n / dst_n, src_n)};
    if (r.hi < r.lo + 1) r.hi = r.lo + 1;
    return r;
  };
  std::vector<Range> columns(dw);
  for (std::size_t x = 0; x < dw; ++x) columns[x] = cover(x, sw, dw);

  using Rgb = std::array<std::int64_t, 3>;
  std::array<std::vector<Rgb>, 2> rows{std::vector<Rgb>(dw), std::vector<Rgb>(dw)};

  for (std::size_t y = 0; y < dh; ++y) {
    const Range ry = cover(y, sh, dh);
    for (std::size_t x = 0; x < dw; ++x) {
      const Range rx = columns[x];
      std::int64_t sb = 0, sg = 0, sr = 0;
      for (std::size_t sy = ry.lo; sy < ry.hi; ++sy) {
        for (std::size_t sx = rx.lo; sx < rx.hi; ++sx) {
          const std::uint8_t* p = src.bytes.data() + sy * src.stride + 4 * sx;
          sb += p[0];
          sg += p[1];
          sr += p[2];
        }
      }
      const auto count = static_cast<std::int64_t>((rx.hi - rx.lo) * (ry.hi - ry.lo));
      const Rgb avg{sr / count, sg / count, sb / count};
      rows[y % 2][x] = avg;
      y_plane[y * dw + x] = detail::luma(static_cast<std::int32_t>(avg[0]), static_cast<std::int32_t>(avg[1]),
                                         static_cast<std::int32_t>(avg[2]));
    }
    if (y % 2 == 1 && cw > 0) {
      const std::size_t cy = y / 2;
      for (std::size_t cx = 0; cx < cw; ++cx) {
        std::array<std::int32_t, 3> c{};
        for (int k = 0; k < 3; ++k) {
          const std::int64_t sum =
              rows[0][2 * cx][k] + rows[0][2 * cx + 1][k] + rows[1][2 * cx][k] + rows[1][2 * cx + 1][k];
          c[k] = static_cast<std::int32_t>(sum / 4);
        }
        u_plane[cy * cw + cx] = detail::chroma_u(c[0], c[1], c[2]);
        v_plane[cy * cw + cx] = detail::chroma_v(c[0], c[1], c[2]);
      }
    }
  }
  frame.captured = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace pontra::capture
