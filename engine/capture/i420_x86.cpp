// Same-size kernels for x86-64. SSE2 is part of the base instruction set; the AVX2 kernel is compiled for that
// target alone and only called after the run-time check in i420.cpp.
//
// A pixel B, G, R, X read as two 16-bit lanes is (G·256 + B, X·256 + R), so masking the low bytes gives the lanes
// (B, R) and a 16-bit shift gives (G, X); one multiply-add of each against per-lane weights yields the weighted
// sums in 32-bit lanes. All weights are below 2¹⁵ and all inputs below 2¹¹, so nothing saturates.

#include <immintrin.h>

#include <cstdint>

#include "engine/capture/i420_internal.hpp"

namespace pontra::capture::detail {
namespace {

// ((x + 128) >> 8) + 16 and ((x + 128) >> 8) + 128, folded into one addition before the shift. Chroma sums
// reach −28 560 at the least, so adding 128·256 makes every value positive and the logical shift equals the
// arithmetic one.
constexpr int kLumaBias = 128 + (16 << 8);
constexpr int kChromaBias = 128 + (128 << 8);

constexpr int pair_weights(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) | (lo & 0xFFFF));
}

inline __m128i luma4_sse2(__m128i p) {
  const __m128i br = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i gx = _mm_srli_epi16(p, 8);
  __m128i y = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pair_weights(16, 47))),
                            _mm_madd_epi16(gx, _mm_set1_epi32(pair_weights(157, 0))));
  return _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(kLumaBias)), 8);
}

// Four pixels of each row give two chroma samples, in 32-bit lanes 0 and 2.
inline void chroma2_sse2(__m128i a, __m128i b, __m128i& u, __m128i& v) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  __m128i br = _mm_add_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
  __m128i gx = _mm_add_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  br = _mm_srli_epi16(_mm_add_epi16(br, _mm_srli_epi64(br, 32)), 2);
  gx = _mm_srli_epi16(_mm_add_epi16(gx, _mm_srli_epi64(gx, 32)), 2);
  const __m128i bias = _mm_set1_epi32(kChromaBias);
  u = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pair_weights(112, -26))),
                    _mm_madd_epi16(gx, _mm_set1_epi32(pair_weights(-86, 0))));
  v = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pair_weights(-10, 112))),
                    _mm_madd_epi16(gx, _mm_set1_epi32(pair_weights(-102, 0))));
  u = _mm_srli_epi32(_mm_add_epi32(u, bias), 8);
  v = _mm_srli_epi32(_mm_add_epi32(v, bias), 8);
}

// Lanes 0 and 2 of a and of b, in that order.
inline __m128i even_lanes_sse2(__m128i a, __m128i b) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                            _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m128i pack_bytes_sse2(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

inline void luma16_sse2(const std::uint8_t* src, std::uint8_t* dst) {
  const __m128i* s = reinterpret_cast<const __m128i*>(src);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   pack_bytes_sse2(luma4_sse2(_mm_loadu_si128(s)), luma4_sse2(_mm_loadu_si128(s + 1)),
                                   luma4_sse2(_mm_loadu_si128(s + 2)), luma4_sse2(_mm_loadu_si128(s + 3))));
}

}  // namespace

std::size_t same_size_pairs_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                                 std::uint8_t* u, std::uint8_t* v, std::size_t count) {
  std::size_t cx = 0;
  for (; cx + 8 <= count; cx += 8) {
    const std::uint8_t* a = row0 + 8 * cx;
    const std::uint8_t* b = row1 + 8 * cx;
    luma16_sse2(a, y0 + 2 * cx);
    luma16_sse2(b, y1 + 2 * cx);
    __m128i us[4], vs[4];
    for (int k = 0; k < 4; ++k) {
      chroma2_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a) + k),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b) + k), us[k], vs[k]);
    }
    const __m128i ub = _mm_packs_epi32(even_lanes_sse2(us[0], us[1]), even_lanes_sse2(us[2], us[3]));
    const __m128i vb = _mm_packs_epi32(even_lanes_sse2(vs[0], vs[1]), even_lanes_sse2(vs[2], vs[3]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + cx), _mm_packus_epi16(ub, ub));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + cx), _mm_packus_epi16(vb, vb));
  }
  return cx;
}

namespace {

#define PONTRA_AVX2 __attribute__((target("avx2")))

// The AVX2 kernel works on bytes with vpmaddubsw (unsigned bytes times signed bytes, adjacent products added into
// 16 bits), 32 pixels of each row a step.
//
// Luma: the weights 16, 157, 47 are the unsigned operand and the pixels, less 128, the signed one, so no sum
// saturates (|16·(B−128) + 157·(G−128)| ≤ 22 144, the whole sum lies within ±28 160); adding 220·128 back with the
// bias gives 16·B + 157·G + 47·R + 128 + 16·256 in 0 … 60 324, whose logical shift by 8 is the luma.
// Chroma: the 2 × 2 sums of each channel come from a byte shuffle (B0 B1 G0 G1 …) and vpmaddubsw by ones; their
// truncated averages (at most 255) are the unsigned operand and the chroma weights (all within ±112) the signed
// one, with every partial sum within ±28 560; adding 128 + 128·256 makes them positive before the shift.
constexpr int kLumaBiasBytes = 220 * 128 + 128 + (16 << 8);

PONTRA_AVX2 inline __m256i bytes4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return _mm256_set1_epi32(static_cast<int>(a | (b << 8) | (c << 16) | (static_cast<unsigned>(d) << 24)));
}

// The two weighted pair sums of each of 8 pixels.
PONTRA_AVX2 inline __m256i luma_pairs_avx2(const __m256i* s) {
  return _mm256_maddubs_epi16(bytes4(16, 157, 47, 0),
                              _mm256_xor_si256(_mm256_loadu_si256(s), _mm256_set1_epi8(static_cast<char>(0x80))));
}

// 32 pixels to 32 luma bytes in order.
PONTRA_AVX2 inline void luma32_avx2(const std::uint8_t* src, std::uint8_t* dst) {
  const __m256i* s = reinterpret_cast<const __m256i*>(src);
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kLumaBiasBytes));
  // Per 128-bit half: pixels 0–3 and 8–11 | 4–7 and 12–15 (then 16–19, 24–27 | 20–23, 28–31).
  const __m256i lo =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(luma_pairs_avx2(s), luma_pairs_avx2(s + 1)), bias), 8);
  const __m256i hi =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(luma_pairs_avx2(s + 2), luma_pairs_avx2(s + 3)), bias), 8);
  // Groups of four pixels now stand 0 2 4 6 | 1 3 5 7.
  const __m256i bytes =
      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
}

// The truncated 2 × 2 averages of 8 pixels of both rows: chroma samples 0, 1 | 2, 3 as 16-bit B, G, R, X.
PONTRA_AVX2 inline __m256i average4_avx2(__m256i a, __m256i b) {
  const __m256i gather = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                          8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, gather), ones);
  const __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, gather), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
}

// One chroma plane's 16 samples from the averaged pixels p01 (samples 0 1 4 5 | 2 3 6 7) and p23 (8 9 12 13 |
// 10 11 14 15), as 16-bit values in order.
PONTRA_AVX2 inline __m256i chroma16_avx2(__m256i p01, __m256i p23, __m256i weights) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, weights), _mm256_maddubs_epi16(p23, weights));
  // Sample pairs stand (0 1)(4 5)(8 9)(12 13) | (2 3)(6 7)(10 11)(14 15).
  const __m256i values = _mm256_srli_epi16(_mm256_add_epi16(sums, bias), 8);
  return _mm256_permutevar8x32_epi32(values, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

PONTRA_AVX2 std::size_t same_size_pairs_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                             std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t count) {
  const __m256i u_weights = bytes4(112, static_cast<std::uint8_t>(-86), static_cast<std::uint8_t>(-26), 0);
  const __m256i v_weights = bytes4(static_cast<std::uint8_t>(-10), static_cast<std::uint8_t>(-102), 112, 0);
  std::size_t cx = 0;
  for (; cx + 16 <= count; cx += 16) {
    const std::uint8_t* a = row0 + 8 * cx;
    const std::uint8_t* b = row1 + 8 * cx;
    luma32_avx2(a, y0 + 2 * cx);
    luma32_avx2(b, y1 + 2 * cx);
    const __m256i* va = reinterpret_cast<const __m256i*>(a);
    const __m256i* vb = reinterpret_cast<const __m256i*>(b);
    __m256i avg[4];
    for (int k = 0; k < 4; ++k) avg[k] = average4_avx2(_mm256_loadu_si256(va + k), _mm256_loadu_si256(vb + k));
    // Back to bytes: samples 0 1 4 5 | 2 3 6 7 and 8 9 12 13 | 10 11 14 15.
    const __m256i p01 = _mm256_packus_epi16(avg[0], avg[1]);
    const __m256i p23 = _mm256_packus_epi16(avg[2], avg[3]);
    const __m256i us = chroma16_avx2(p01, p23, u_weights);
    const __m256i vs = chroma16_avx2(p01, p23, v_weights);
    // U 0–7, V 0–7 | U 8–15, V 8–15, then the quarters in order.
    const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(us, vs), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + cx), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + cx), _mm256_extracti128_si256(both, 1));
  }
  return cx;
}

}  // namespace pontra::capture::detail
