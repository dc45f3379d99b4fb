#pragma once

// Shared by the conversion paths; not part of the module's interface.

#include <cstddef>
#include <cstdint>

#include "engine/capture/i420.hpp"

namespace pontra::capture::detail {

// True when every pixel the image names lies inside its buffer (the last row may end at its last pixel).
inline bool source_complete(const BgrxImage& src) {
  if (src.width == 0 || src.height == 0) return false;
  std::size_t row_bytes = 0;
  std::size_t span = 0;
  if (__builtin_mul_overflow(src.width, std::size_t{4}, &row_bytes)) return false;
  if (src.stride < row_bytes) return false;
  if (__builtin_mul_overflow(src.height - 1, src.stride, &span)) return false;
  if (__builtin_add_overflow(span, row_bytes, &span)) return false;
  return src.bytes.size() >= span;
}

// The zero-filled output of a dst_width × dst_height conversion.
inline I420Frame blank_frame(std::size_t dst_width, std::size_t dst_height) {
  I420Frame frame;
  frame.width = dst_width;
  frame.height = dst_height;
  frame.data.assign(dst_width * dst_height * 3 / 2, 0);
  return frame;
}

// Luma of one box-averaged pixel, 16 (black) to 235 (white).
inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Chroma of the averaged 2 × 2 block; `>>` on a negative value rounds towards minus infinity.
inline std::uint8_t chroma_u(std::int32_t r, std::int32_t g, std::int32_t b) {
  return clamp_byte(((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(std::int32_t r, std::int32_t g, std::int32_t b) {
  return clamp_byte(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

// Same-size conversion of the row pair (row0, row1) for chroma samples [from, to): writes luma of columns
// 2·from .. 2·to−1 in both rows and the chroma samples themselves.
void same_size_pairs_portable(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                              std::uint8_t* u, std::uint8_t* v, std::size_t from, std::size_t to);

// The vector kernels handle whole groups of chroma samples and return how many they did, from 0 on; the caller
// finishes the rest with the portable kernel.
std::size_t same_size_pairs_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                                 std::uint8_t* u, std::uint8_t* v, std::size_t count);
std::size_t same_size_pairs_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                                 std::uint8_t* u, std::uint8_t* v, std::size_t count);

}  // namespace pontra::capture::detail
