#include "engine/capture/i420.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/capture/i420_internal.hpp"

namespace pontra::capture {
namespace detail {

void same_size_pairs_portable(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                              std::uint8_t* u, std::uint8_t* v, std::size_t from, std::size_t to) {
  for (std::size_t cx = from; cx < to; ++cx) {
    const std::uint8_t* a = row0 + 8 * cx;
    const std::uint8_t* b = row1 + 8 * cx;
    y0[2 * cx] = luma(a[2], a[1], a[0]);
    y0[2 * cx + 1] = luma(a[6], a[5], a[4]);
    y1[2 * cx] = luma(b[2], b[1], b[0]);
    y1[2 * cx + 1] = luma(b[6], b[5], b[4]);
    const std::int32_t bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const std::int32_t gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const std::int32_t rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
    u[cx] = chroma_u(rr, gg, bb);
    v[cx] = chroma_v(rr, gg, bb);
  }
}

}  // namespace detail

namespace {

using detail::luma;

std::size_t vector_pairs(I420Isa isa, const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t count) {
  switch (isa) {
    case I420Isa::avx2:
      return detail::same_size_pairs_avx2(r0, r1, y0, y1, u, v, count);
    case I420Isa::sse2:
      return detail::same_size_pairs_sse2(r0, r1, y0, y1, u, v, count);
    case I420Isa::portable:
      break;
  }
  return 0;
}

// Every box is one pixel: luma per pixel, chroma from the truncated average of each 2 × 2 block.
void convert_same_size(I420Isa isa, const BgrxImage& src, I420Frame& frame) {
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::size_t cw = w / 2;
  std::uint8_t* y_plane = frame.data.data();
  std::uint8_t* u_plane = y_plane + w * h;
  std::uint8_t* v_plane = u_plane + cw * (h / 2);
  auto src_row = [&](std::size_t y) { return src.bytes.data() + y * src.stride; };
  auto luma_only = [&](const std::uint8_t* p, std::uint8_t* out, std::size_t from) {
    for (std::size_t x = from; x < w; ++x) out[x] = luma(p[4 * x + 2], p[4 * x + 1], p[4 * x]);
  };

  std::size_t y = 0;
  for (; y + 1 < h; y += 2) {
    const std::uint8_t* r0 = src_row(y);
    const std::uint8_t* r1 = src_row(y + 1);
    std::uint8_t* y0 = y_plane + y * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = u_plane + (y / 2) * cw;
    std::uint8_t* v = v_plane + (y / 2) * cw;
    const std::size_t done = vector_pairs(isa, r0, r1, y0, y1, u, v, cw);
    detail::same_size_pairs_portable(r0, r1, y0, y1, u, v, done, cw);
    // An odd last column carries luma only.
    luma_only(r0, y0, 2 * cw);
    luma_only(r1, y1, 2 * cw);
  }
  if (y < h) luma_only(src_row(y), y_plane + y * w, 0);
}

// Any other size. Each destination pixel is the sum of its box as one vector of the four byte lanes (B, G, R, X),
// divided by the box's pixel count. Boxes one or two source rows high read the source rows directly; taller
// ones first sum their rows per source byte (a loop the compiler vectorises).
//
// Dividing in single precision is exact here: the sum is an integer below 2^24, so it converts exactly, and a
// quotient below 256 that is not whole lies at least 1/count from the next integer, more than the rounding error
// of 2^-17, while count stays below 2^17. Larger boxes divide as integers.
//
// Boxes of at most 4096 pixels multiply instead: (sum + 1/2) × fl(1/count) lies within 3.1e-5 of sum / count +
// 1/(2·count) (a quotient below 256.5, two roundings of 2^-24), and 1/(2·count) ≥ 1.2e-4 keeps that strictly
// between the quotient's floor and the next integer, so truncation gives the floor.
constexpr std::size_t kFloatExactLimit = 65792;  // 255 × 65792 < 2^24 and 65792 < 2^17
constexpr std::size_t kReciprocalLimit = 4096;

enum class Divide { reciprocal, divide, integer };

struct ScaledRow {
  const std::uint32_t* col_lo;
  const std::uint32_t* col_n;
  const float* divisor;     // the box's pixel count by column width, for this row's box height
  const float* reciprocal;  // 1 / divisor
  std::size_t box_h;
  Divide divide;
};

enum class RowSource { one_row, two_rows, sums };

inline __m128i widen_pixel(const std::uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  int bytes;
  std::memcpy(&bytes, p, 4);
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
}

template <RowSource kSource>
inline __m128i box_sum(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint32_t* sums, std::uint32_t lo,
                       std::uint32_t n) {
  __m128i sum = _mm_setzero_si128();
  for (std::uint32_t c = lo; c < lo + n; ++c) {
    if constexpr (kSource == RowSource::one_row) {
      sum = _mm_add_epi32(sum, widen_pixel(r0 + 4 * std::size_t{c}));
    } else if constexpr (kSource == RowSource::two_rows) {
      sum =
          _mm_add_epi32(sum, _mm_add_epi32(widen_pixel(r0 + 4 * std::size_t{c}), widen_pixel(r1 + 4 * std::size_t{c})));
    } else {
      sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 4 * std::size_t{c})));
    }
  }
  return sum;
}

inline __m128i box_average(__m128i sum, const ScaledRow& row, std::uint32_t n) {
  if (row.divide == Divide::reciprocal)
    return _mm_cvttps_epi32(
        _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(0.5f)), _mm_set1_ps(row.reciprocal[n])));
  if (row.divide == Divide::divide)
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(row.divisor[n])));
  alignas(16) std::uint32_t s[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), sum);
  const auto count = static_cast<std::uint32_t>(n * row.box_h);
  return _mm_setr_epi32(static_cast<int>(s[0] / count), static_cast<int>(s[1] / count), static_cast<int>(s[2] / count),
                        static_cast<int>(s[3] / count));
}

// Luma of four averaged pixels (B, G, R, X lanes, each below 256) as four bytes.
inline std::uint32_t luma4(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  const __m128i weights = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_packs_epi32(p0, p1), weights));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_packs_epi32(p2, p3), weights));
  __m128i y = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                            _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  y = _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(128 + (16 << 8))), 8);
  y = _mm_packs_epi32(y, y);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(y, y)));
}

template <RowSource kSource>
void scale_row(const ScaledRow& row, const std::uint8_t* r0, const std::uint8_t* r1, const std::uint32_t* sums,
               std::size_t dw, std::int32_t* out, std::uint8_t* y_row) {
  auto pixel = [&](std::size_t x) {
    const __m128i avg = box_average(box_sum<kSource>(r0, r1, sums, row.col_lo[x], row.col_n[x]), row, row.col_n[x]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), avg);
    return avg;
  };
  std::size_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    const __m128i p0 = pixel(x), p1 = pixel(x + 1), p2 = pixel(x + 2), p3 = pixel(x + 3);
    const std::uint32_t y4 = luma4(p0, p1, p2, p3);
    std::memcpy(y_row + x, &y4, 4);
  }
  for (; x < dw; ++x) {
    pixel(x);
    y_row[x] = luma(out[4 * x + 2], out[4 * x + 1], out[4 * x]);
  }
}

void convert_scaled(const BgrxImage& src, I420Frame& frame) {
  const std::size_t sw = src.width;
  const std::size_t sh = src.height;
  const std::size_t dw = frame.width;
  const std::size_t dh = frame.height;
  const std::size_t cw = dw / 2;
  std::uint8_t* y_plane = frame.data.data();
  std::uint8_t* u_plane = y_plane + dw * dh;
  std::uint8_t* v_plane = u_plane + cw * (dh / 2);

  std::vector<std::uint32_t> col_lo(dw), col_n(dw);
  std::size_t widest = 1;
  for (std::size_t x = 0; x < dw; ++x) {
    const std::size_t lo = std::min(x * sw / dw, sw - 1);
    const std::size_t hi = std::max(std::min((x + 1) * sw / dw, sw), lo + 1);
    col_lo[x] = static_cast<std::uint32_t>(lo);
    col_n[x] = static_cast<std::uint32_t>(hi - lo);
    widest = std::max(widest, hi - lo);
  }

  std::vector<float> divisor(widest + 1), reciprocal(widest + 1);
  std::vector<std::uint32_t> sums;
  // Averaged B, G, R and a fourth lane nobody reads, per destination pixel of the last even and odd rows.
  std::vector<std::int32_t> rows[2] = {std::vector<std::int32_t>(4 * dw), std::vector<std::int32_t>(4 * dw)};
  std::size_t sums_lo = SIZE_MAX, sums_hi = 0, divisor_h = 0;

  for (std::size_t y = 0; y < dh; ++y) {
    const std::size_t lo = std::min(y * sh / dh, sh - 1);
    const std::size_t hi = std::max(std::min((y + 1) * sh / dh, sh), lo + 1);
    const std::size_t box_h = hi - lo;
    if (box_h != divisor_h) {
      for (std::size_t n = 1; n <= widest; ++n) {
        divisor[n] = static_cast<float>(n * box_h);
        reciprocal[n] = 1.0f / divisor[n];
      }
      divisor_h = box_h;
    }
    const Divide divide = widest * box_h <= kReciprocalLimit   ? Divide::reciprocal
                          : widest * box_h <= kFloatExactLimit ? Divide::divide
                                                               : Divide::integer;
    const ScaledRow row{col_lo.data(), col_n.data(), divisor.data(), reciprocal.data(), box_h, divide};
    const std::uint8_t* first = src.bytes.data() + lo * src.stride;
    std::int32_t* out = rows[y % 2].data();
    std::uint8_t* y_row = y_plane + y * dw;
    if (box_h == 1) {
      scale_row<RowSource::one_row>(row, first, nullptr, nullptr, dw, out, y_row);
    } else if (box_h == 2) {
      scale_row<RowSource::two_rows>(row, first, first + src.stride, nullptr, dw, out, y_row);
    } else {
      if (lo != sums_lo || hi != sums_hi) {
        sums.resize(4 * sw);
        for (std::size_t i = 0; i < 4 * sw; ++i) sums[i] = first[i];
        for (std::size_t sy = lo + 1; sy < hi; ++sy) {
          const std::uint8_t* r = src.bytes.data() + sy * src.stride;
          for (std::size_t i = 0; i < 4 * sw; ++i) sums[i] += r[i];
        }
        sums_lo = lo;
        sums_hi = hi;
      }
      scale_row<RowSource::sums>(row, nullptr, nullptr, sums.data(), dw, out, y_row);
    }

    if (y % 2 == 1 && cw > 0) {
      const std::int32_t* e = rows[0].data();
      const std::int32_t* o = rows[1].data();
      std::uint8_t* u = u_plane + (y / 2) * cw;
      std::uint8_t* v = v_plane + (y / 2) * cw;
      for (std::size_t cx = 0; cx < cw; ++cx) {
        const std::size_t i = 8 * cx;
        const std::int32_t b = (e[i] + e[i + 4] + o[i] + o[i + 4]) >> 2;
        const std::int32_t g = (e[i + 1] + e[i + 5] + o[i + 1] + o[i + 5]) >> 2;
        const std::int32_t r = (e[i + 2] + e[i + 6] + o[i + 2] + o[i + 6]) >> 2;
        u[cx] = detail::chroma_u(r, g, b);
        v[cx] = detail::chroma_v(r, g, b);
      }
    }
  }
}

// Boxes of at most 2 × 2 source pixels: any enlargement and reductions down to half in each direction. A row's
// box sums are 16-bit: the vertical sums of its one or two source rows, then per destination pixel its first
// column plus its second (a box one column wide takes the zeros past the row's end instead). The count is 1, 2 or 4, so
// multiplying by 4 / count and shifting by 2 is the truncating division. Two pixels (B, G, R, X each) share one vector.
bool small_boxes(std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh) {
  return sw <= 2 * dw && sh <= 2 * dh;
}

inline __m128i load_two(const std::uint16_t* a, const std::uint16_t* b) {
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                                       reinterpret_cast<const double*>(b)));
}

// Weighted sums of two vectors of two pixels each (16-bit B, G, R, X below 256): four 32-bit sums in pixel order.
inline __m128i weigh4(__m128i p01, __m128i p23, __m128i weights) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(p01, weights));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(p23, weights));
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

inline std::uint32_t bytes_of4(__m128i v) {
  const __m128i w = _mm_packs_epi32(v, v);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
}

void convert_scaled_small(const BgrxImage& src, I420Frame& frame) {
  const std::size_t sw = src.width, sh = src.height, dw = frame.width, dh = frame.height, cw = dw / 2;
  std::uint8_t* y_plane = frame.data.data();
  std::uint8_t* u_plane = y_plane + dw * dh;
  std::uint8_t* v_plane = u_plane + cw * (dh / 2);

  // Per destination column: the offsets of its two source columns into the vertical sums and, in four 16-bit
  // lanes each, the multipliers 4 / count for boxes one and two rows high.
  std::vector<std::uint32_t> first(dw), second(dw);
  std::vector<std::uint16_t> mult1(4 * dw), mult2(4 * dw);
  for (std::size_t x = 0; x < dw; ++x) {
    const std::size_t lo = std::min(x * sw / dw, sw - 1);
    const std::size_t hi = std::max(std::min((x + 1) * sw / dw, sw), lo + 1);
    const bool two = hi - lo == 2;
    first[x] = static_cast<std::uint32_t>(4 * lo);
    second[x] = static_cast<std::uint32_t>(two ? 4 * lo + 4 : 4 * sw);
    for (std::size_t c = 0; c < 4; ++c) {
      mult1[4 * x + c] = two ? 2 : 4;
      mult2[4 * x + c] = two ? 1 : 2;
    }
  }
  // One pixel of zeros past the row: the second column of boxes one column wide.
  std::vector<std::uint16_t> vsum(4 * sw + 4, 0);
  std::vector<std::uint16_t> rows[2] = {std::vector<std::uint16_t>(4 * dw + 8), std::vector<std::uint16_t>(4 * dw + 8)};
  const __m128i zero = _mm_setzero_si128();
  const __m128i luma_weights = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
  const __m128i u_weights = _mm_setr_epi16(112, -86, -26, 0, 112, -86, -26, 0);
  const __m128i v_weights = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);
  const __m128i luma_bias = _mm_set1_epi32(128 + (16 << 8));
  const __m128i chroma_bias = _mm_set1_epi32(128 + (128 << 8));

  for (std::size_t y = 0; y < dh; ++y) {
    const std::size_t lo = std::min(y * sh / dh, sh - 1);
    const std::size_t hi = std::max(std::min((y + 1) * sh / dh, sh), lo + 1);
    const std::uint8_t* r0 = src.bytes.data() + lo * src.stride;
    const std::uint8_t* r1 = hi - lo == 2 ? r0 + src.stride : nullptr;
    const std::size_t n = 4 * sw;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
      __m128i lo16 = _mm_unpacklo_epi8(a, zero), hi16 = _mm_unpackhi_epi8(a, zero);
      if (r1 != nullptr) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
        lo16 = _mm_add_epi16(lo16, _mm_unpacklo_epi8(b, zero));
        hi16 = _mm_add_epi16(hi16, _mm_unpackhi_epi8(b, zero));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&vsum[i]), lo16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&vsum[i + 8]), hi16);
    }
    for (; i < n; ++i) vsum[i] = static_cast<std::uint16_t>(r0[i] + (r1 != nullptr ? r1[i] : 0));

    const std::uint16_t* mult = r1 != nullptr ? mult2.data() : mult1.data();
    std::uint16_t* avg = rows[y % 2].data();
    std::uint8_t* y_row = y_plane + y * dw;
    auto average2 = [&](std::size_t x) {
      const __m128i a = load_two(&vsum[first[x]], &vsum[first[x + 1]]);
      const __m128i b = load_two(&vsum[second[x]], &vsum[second[x + 1]]);
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&mult[4 * x]));
      const __m128i v = _mm_srli_epi16(_mm_mullo_epi16(_mm_add_epi16(a, b), k), 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&avg[4 * x]), v);
      return v;
    };
    std::size_t x = 0;
    for (; x + 4 <= dw; x += 4) {
      const __m128i p01 = average2(x), p23 = average2(x + 2);
      const __m128i yy = _mm_srli_epi32(_mm_add_epi32(weigh4(p01, p23, luma_weights), luma_bias), 8);
      const std::uint32_t y4 = bytes_of4(yy);
      std::memcpy(y_row + x, &y4, 4);
    }
    for (; x < dw; ++x) {
      for (std::size_t c = 0; c < 4; ++c) {
        const int sum = vsum[first[x] + c] + vsum[second[x] + c];
        avg[4 * x + c] = static_cast<std::uint16_t>((sum * mult[4 * x + c]) >> 2);
      }
      y_row[x] = luma(avg[4 * x + 2], avg[4 * x + 1], avg[4 * x]);
    }

    if (y % 2 == 1 && cw > 0) {
      const std::uint16_t* e = rows[0].data();
      const std::uint16_t* o = rows[1].data();
      std::uint8_t* u = u_plane + (y / 2) * cw;
      std::uint8_t* v = v_plane + (y / 2) * cw;
      // The 2 × 2 average of chroma sample cx, as 16-bit B, G, R, X in the low half.
      auto block = [&](std::size_t cx) {
        const __m128i s = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 8 * cx)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + 8 * cx)));
        return _mm_add_epi16(s, _mm_srli_si128(s, 8));
      };
      std::size_t cx = 0;
      for (; cx + 4 <= cw; cx += 4) {
        const __m128i c01 = _mm_srli_epi16(_mm_unpacklo_epi64(block(cx), block(cx + 1)), 2);
        const __m128i c23 = _mm_srli_epi16(_mm_unpacklo_epi64(block(cx + 2), block(cx + 3)), 2);
        const __m128i uu = _mm_srli_epi32(_mm_add_epi32(weigh4(c01, c23, u_weights), chroma_bias), 8);
        const __m128i vv = _mm_srli_epi32(_mm_add_epi32(weigh4(c01, c23, v_weights), chroma_bias), 8);
        const std::uint32_t u4 = bytes_of4(uu), v4 = bytes_of4(vv);
        std::memcpy(u + cx, &u4, 4);
        std::memcpy(v + cx, &v4, 4);
      }
      for (; cx < cw; ++cx) {
        const std::size_t k = 8 * cx;
        const std::int32_t b = (e[k] + e[k + 4] + o[k] + o[k + 4]) >> 2;
        const std::int32_t g = (e[k + 1] + e[k + 5] + o[k + 1] + o[k + 5]) >> 2;
        const std::int32_t r = (e[k + 2] + e[k + 6] + o[k + 2] + o[k + 6]) >> 2;
        u[cx] = detail::chroma_u(r, g, b);
        v[cx] = detail::chroma_v(r, g, b);
      }
    }
  }
}

I420Isa best_isa() {
  static const I420Isa isa = i420_isa_supported(I420Isa::avx2)   ? I420Isa::avx2
                             : i420_isa_supported(I420Isa::sse2) ? I420Isa::sse2
                                                                 : I420Isa::portable;
  return isa;
}

}  // namespace

bool i420_isa_supported(I420Isa isa) {
  switch (isa) {
    case I420Isa::portable:
      return true;
    case I420Isa::sse2:
      return __builtin_cpu_supports("sse2");
    case I420Isa::avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

I420Frame video_to_i420_using(I420Isa isa, const BgrxImage& src, std::size_t dst_width, std::size_t dst_height) {
  if (!i420_isa_supported(isa)) isa = I420Isa::portable;
  I420Frame frame = detail::blank_frame(dst_width, dst_height);
  if (dst_width != 0 && dst_height != 0 && detail::source_complete(src)) {
    if (src.width == dst_width && src.height == dst_height) {
      convert_same_size(isa, src, frame);
    } else if (small_boxes(src.width, src.height, dst_width, dst_height)) {
      convert_scaled_small(src, frame);
    } else {
      convert_scaled(src, frame);
    }
  }
  frame.captured = std::chrono::steady_clock::now();
  return frame;
}

I420Frame video_to_i420(const BgrxImage& src, std::size_t dst_width, std::size_t dst_height) {
  return video_to_i420_using(best_isa(), src, dst_width, dst_height);
}

}  // namespace pontra::capture
