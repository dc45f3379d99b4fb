#pragma once

// The full decode of a PNG file's first frame through libpng, one row at a time into one row buffer. libpng
// reports errors by longjmp; this unit keeps that inside itself.

#include <cstdint>

#include "engine/modules/module.hpp"

namespace pontra::modules::travok {

struct PngDecodeLimits {
  std::uint64_t max_frame_bytes = 0;  // a larger frame is not decoded (too_large)
  std::uint64_t max_ratio = 0;        // a file shorter than frame bytes / ratio cannot hold the frame (bad)
};
enum class PngDecodeResult { ok, too_large, bad, io_error };
struct PngDecode {
  PngDecodeResult result = PngDecodeResult::ok;
  int err = 0;  // io_error: the read's errno, EINTR when the context stopped the decode
};

// Reads the file through `fd` with positioned reads (8 KiB at a time), testing the context every 64 reads.
PngDecode png_decode_first_frame(int fd, std::uint64_t len, const ModuleCtx& ctx, const PngDecodeLimits& limits);

}  // namespace pontra::modules::travok
