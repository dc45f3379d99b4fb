#pragma once

// One live H.264 decoder of the codec library, behind the two generations of its binary interface (chosen from
// the version the library reports, as for the encoder). It takes one Annex B access unit per call, with the
// library's default decoding parameters and its error concealment off.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/capture/openh264_lib.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

// A decoded I420 picture in the decoder's own buffers: valid until the next call on the decoder. The U and V
// planes share one row stride.
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
};

class OpenH264Decoder {
 public:
  static Result<std::unique_ptr<OpenH264Decoder>> create(OpenH264Library library);
  virtual ~OpenH264Decoder() = default;

  // Decodes one access unit: a picture, none yet (parameter sets alone, say), or the decoder's error text.
  virtual Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit) = 0;
};

}  // namespace pontra::capture
