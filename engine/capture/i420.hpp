#pragma once

// Scaling and conversion of 32-bit B, G, R, X pictures to I420 with BT.709 limited-range integer weights.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/capture/frame.hpp"

namespace pontra::capture {

// A source picture: `stride` bytes from one row to the next, 4 bytes a pixel in the order B, G, R, X.
struct BgrxImage {
  std::span<const std::uint8_t> bytes;
  std::size_t stride = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Box-averages the source onto a dst_width × dst_height grid and converts it to I420 in one pass, stamping the
// frame with the monotonic clock. An empty source, or one whose buffer does not hold every pixel it names, is
// not read: the result is then the destination-sized buffer of zeros.
I420Frame video_to_i420(const BgrxImage& src, std::size_t dst_width, std::size_t dst_height);

// The conversion written as plainly as possible, one box at a time; the fast paths must match it byte for byte.
I420Frame video_to_i420_reference(const BgrxImage& src, std::size_t dst_width, std::size_t dst_height);

// Instruction sets the same-size path can use; video_to_i420 picks the best the processor has.
enum class I420Isa { portable, sse2, avx2 };
bool i420_isa_supported(I420Isa isa);
I420Frame video_to_i420_using(I420Isa isa, const BgrxImage& src, std::size_t dst_width, std::size_t dst_height);

}  // namespace pontra::capture
