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

PONTRA_AVX2 inline __m256i luma8_avx2(__m256i p) {
  const __m256i br = _mm256_and_si256(p, _mm256_set1_epi32(0x00FF00FF));
  const __m256i gx = _mm256_srli_epi16(p, 8);
  __m256i y = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair_weights(16, 47))),
                               _mm256_madd_epi16(gx, _mm256_set1_epi32(pair_weights(157, 0))));
  return _mm256_srli_epi32(_mm256_add_epi32(y, _mm256_set1_epi32(kLumaBias)), 8);
}

PONTRA_AVX2 inline void chroma4_avx2(__m256i a, __m256i b, __m256i& u, __m256i& v) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
  __m256i br = _mm256_add_epi16(_mm256_and_si256(a, mask), _mm256_and_si256(b, mask));
  __m256i gx = _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
  br = _mm256_srli_epi16(_mm256_add_epi16(br, _mm256_srli_epi64(br, 32)), 2);
  gx = _mm256_srli_epi16(_mm256_add_epi16(gx, _mm256_srli_epi64(gx, 32)), 2);
  const __m256i bias = _mm256_set1_epi32(kChromaBias);
  u = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair_weights(112, -26))),
                       _mm256_madd_epi16(gx, _mm256_set1_epi32(pair_weights(-86, 0))));
  v = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pair_weights(-10, 112))),
                       _mm256_madd_epi16(gx, _mm256_set1_epi32(pair_weights(-102, 0))));
  u = _mm256_srli_epi32(_mm256_add_epi32(u, bias), 8);
  v = _mm256_srli_epi32(_mm256_add_epi32(v, bias), 8);
}

// 32 luma values in four vectors of eight, in order, to 32 bytes. The packs work within 128-bit halves, so each
// stage is followed by putting the 64-bit quarters back in order.
PONTRA_AVX2 inline void store_luma32_avx2(__m256i a, __m256i b, __m256i c, __m256i d, std::uint8_t* dst) {
  const __m256i ab = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i cd = _mm256_permute4x64_epi64(_mm256_packs_epi32(c, d), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(ab, cd), _MM_SHUFFLE(3, 1, 2, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
}

PONTRA_AVX2 inline void luma32_avx2(const std::uint8_t* src, std::uint8_t* dst) {
  const __m256i* s = reinterpret_cast<const __m256i*>(src);
  store_luma32_avx2(luma8_avx2(_mm256_loadu_si256(s)), luma8_avx2(_mm256_loadu_si256(s + 1)),
                    luma8_avx2(_mm256_loadu_si256(s + 2)), luma8_avx2(_mm256_loadu_si256(s + 3)), dst);
}

// Four chroma vectors with valid samples in their even 32-bit lanes (samples 0..3, 4..7, 8..11, 12..15) to 16
// bytes in order. After the in-half shuffles and unpacks the 32-bit lanes hold the 16-bit sample pairs
// (0,1) (4,5) (8,9) (12,13) | (2,3) (6,7) (10,11) (14,15); one permutation restores the order.
PONTRA_AVX2 inline __m256i evens_avx2(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi64(_mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                               _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

PONTRA_AVX2 inline void store_chroma16_avx2(const __m256i* s, std::uint8_t* dst) {
  const __m256i words = _mm256_packs_epi32(evens_avx2(s[0], s[1]), evens_avx2(s[2], s[3]));
  const __m256i ordered = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(ordered), _mm256_extracti128_si256(ordered, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
}

}  // namespace

PONTRA_AVX2 std::size_t same_size_pairs_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                             std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t count) {
  std::size_t cx = 0;
  for (; cx + 16 <= count; cx += 16) {
    const std::uint8_t* a = row0 + 8 * cx;
    const std::uint8_t* b = row1 + 8 * cx;
    luma32_avx2(a, y0 + 2 * cx);
    luma32_avx2(b, y1 + 2 * cx);
    __m256i us[4], vs[4];
    for (int k = 0; k < 4; ++k) {
      chroma4_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a) + k),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b) + k), us[k], vs[k]);
    }
    store_chroma16_avx2(us, u + cx);
    store_chroma16_avx2(vs, v + cx);
  }
  return cx;
}

}  // namespace pontra::capture::detail
